"""The installed copy as `cmake --install <build> --prefix <prefix>` lays it
out for the real host: the app's home with its links ("current" to the copy,
the executable's path through it), the copy with the executable and the
updater's marker (identifier and version), the installation lock, the command
link, the desktop entry (checked key by key and by desktop-file-validate), the
icons; then the desktop's databases: the cache of the applications folder
always, the user's default handler of the scheme only for a prefix under
$HOME. A plain install puts no test variant in place. Installing again over a
copy an update made, or over an app folder of the earlier layout, gives the
same layout.

Usage: test_install.py CMAKE BUILD_DIR CONFIG_JSON
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# The desktop entry's table and checks, shared with the desktop end-to-end test.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e" / "harness"))
from desktop_entry import entry_keys, expected_keys, validation  # noqa: E402

failures = []
passed = 0


def check(what, ok, detail=""):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(what)
        print(f"FAIL: {what} {detail}", flush=True)


def equal(what, got, want):
    check(what, got == want, f"\n  got:  {got!r}\n  want: {want!r}")


# The home as the install step lays it out: each link with its target.
INSTALLED = [".folian-install.lock", "app-installed", "current -> app-installed", "folian -> current/folian"]


def home_shape(home):
    return sorted(p.name + (" -> " + os.readlink(p) if p.is_symlink() else "") for p in home.iterdir())


def install(cmake, build, prefix, env):
    return subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix)], env=env,
                          capture_output=True, text=True, timeout=60)


def main():
    cmake, build, config = sys.argv[1], Path(sys.argv[2]), json.loads(Path(sys.argv[3]).read_text())
    ident = config["identifier"]
    schemes = config["plugins"]["deep-link"]["desktop"]["schemes"]
    tmp = Path(tempfile.mkdtemp(prefix="folian-install-"))
    try:
        home = tmp / "home"
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(tmp / "config"),
                   XDG_DATA_HOME=str(home / ".local" / "share"), XDG_DATA_DIRS=str(tmp / "none"))
        env.pop("DESTDIR", None)
        for d in (home, tmp / "config"):
            d.mkdir(parents=True)

        # ---- the user's own copy -------------------------------------------
        prefix = home / ".local"
        run = install(cmake, build, prefix, env)
        equal("the install succeeds", run.returncode, 0)
        if run.returncode != 0:
            print(run.stdout, run.stderr)
            return finish()

        equal("the tree holds what the install promises and nothing else",
              sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir()),
              sorted(["bin/folian", f"lib/{ident}/.folian-install.lock", f"lib/{ident}/folian",
                      f"lib/{ident}/app-installed/.folian-bundle", f"lib/{ident}/app-installed/folian",
                      f"share/applications/{ident}.desktop", "share/applications/mimeinfo.cache"] +
                     [f"share/icons/hicolor/{size}/apps/{ident}.png" for size in ("32x32", "128x128", "256x256")] +
                     [f"share/icons/hicolor/scalable/apps/{ident}.svg"]))
        home = prefix / "lib" / ident
        executable = home / "folian"
        equal("the home as the updater keeps it", home_shape(home), INSTALLED)
        check("the executable's path reaches the executable", executable.is_file() and os.access(executable, os.X_OK))
        marker = home / "current" / ".folian-bundle"
        equal("the copy's marker names the identifier and the version", marker.read_text(),
              f"{ident}\nversion={config['version']}\n")
        equal("the copy holds the executable and the marker", sorted(p.name for p in (home / "current").iterdir()),
              sorted(["folian", ".folian-bundle"]))
        equal("no other app folder (test variants install only when asked)",
              [p.name for p in (prefix / "lib").iterdir()], [ident])
        link = prefix / "bin" / "folian"
        check("bin/folian is a link", link.is_symlink())
        if link.is_symlink():
            equal("the link is relative to the prefix", os.readlink(link), f"../lib/{ident}/folian")
            equal("the link reaches the executable", link.resolve(), executable.resolve())
        for size, suffix in (("32x32", "png"), ("128x128", "png"), ("256x256", "png"), ("scalable", "svg")):
            icon = prefix / "share" / "icons" / "hicolor" / size / "apps" / f"{ident}.{suffix}"
            check(f"the {size} icon", icon.is_file() and icon.stat().st_size > 0, str(icon))

        entry = prefix / "share" / "applications" / f"{ident}.desktop"
        check("the desktop entry is installed", entry.is_file())
        if entry.is_file():
            group, keys = entry_keys(entry)
            equal("the entry's group", group, "[Desktop Entry]")
            # GTK's class for a program that names none: the file name, capitalised
            equal("the entry's keys", keys, expected_keys(config, executable, "Folian"))
            equal("desktop-file-validate passes", validation(entry), (0, ""))

        cache = prefix / "share" / "applications" / "mimeinfo.cache"
        check("update-desktop-database wrote the applications folder's cache",
              cache.is_file() and f"x-scheme-handler/{schemes[0]}={ident}.desktop;" in cache.read_text())
        query = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{schemes[0]}"], env=env,
                               capture_output=True, text=True)
        equal("a copy under $HOME is the user's handler of the scheme", query.stdout.strip(), f"{ident}.desktop")
        mimeapps = tmp / "config" / "mimeapps.list"
        defaults = mimeapps.read_text().splitlines() if mimeapps.is_file() else []
        check("the user's handler list names the scheme's type exactly",
              f"x-scheme-handler/{schemes[0]}={ident}.desktop" in defaults, str(defaults))

        # The manifest lists what the script put in place too, so it can be removed.
        manifest = (build / "install_manifest.txt").read_text().splitlines()
        check("the manifest lists the entry and the link", str(entry) in manifest and str(link) in manifest)

        # Installing again over the copy works (the link is replaced), also
        # over a copy that an update made current.
        equal("a second install over the first succeeds", install(cmake, build, prefix, env).returncode, 0)
        updated = home / "app-Ab12Cd"
        shutil.copytree(home / "app-installed", updated, symlinks=True)
        os.symlink("app-Ab12Cd", home / "current.new")
        os.replace(home / "current.new", home / "current")
        equal("an install over an updated copy succeeds", install(cmake, build, prefix, env).returncode, 0)
        equal("the install's copy is the current one again, the other one gone", home_shape(home), INSTALLED)
        equal("it is the install's own", os.readlink(home / "current"), "app-installed")

        # An app folder of the earlier layout: the executable and the marker
        # directly in it.
        shutil.copy2(home / "app-installed" / "folian", home / "folian.earlier")
        shutil.rmtree(home / "app-installed")
        for name in ("current", "folian", ".folian-install.lock"):
            os.remove(home / name)
        os.rename(home / "folian.earlier", home / "folian")
        (home / ".folian-bundle").write_text(f"{ident}\n")
        equal("an install over the earlier layout succeeds", install(cmake, build, prefix, env).returncode, 0)
        equal("it becomes the home of the layout", home_shape(home), INSTALLED)

        # ---- a copy outside $HOME ------------------------------------------
        env2 = dict(env, XDG_CONFIG_HOME=str(tmp / "config2"))
        (tmp / "config2").mkdir()
        outside = tmp / "opt"
        equal("an install outside $HOME succeeds", install(cmake, build, outside, env2).returncode, 0)
        check("it has its entry", (outside / "share" / "applications" / f"{ident}.desktop").is_file())
        check("and its cache", (outside / "share" / "applications" / "mimeinfo.cache").is_file())
        check("but leaves the user's handlers alone", not any((tmp / "config2").iterdir()),
              str(list((tmp / "config2").iterdir())))

        # ---- a staging tree -------------------------------------------------
        stage = tmp / "stage"
        staged = subprocess.run([cmake, "--install", str(build), "--prefix", str(home / "pkg")],
                                env=dict(env2, DESTDIR=str(stage)), capture_output=True, text=True, timeout=60)
        equal("an install into DESTDIR succeeds", staged.returncode, 0)
        staged_entry = stage / str(home / "pkg").lstrip("/") / "share" / "applications" / f"{ident}.desktop"
        check("the staged entry names the final path", staged_entry.is_file() and
              entry_keys(staged_entry)[1].get("Exec") == f"{home / 'pkg' / 'lib' / ident / 'folian'} %u")
        staged_home = stage / str(home / "pkg").lstrip("/") / "lib" / ident
        equal("the staged home has the layout, its links relative", home_shape(staged_home), INSTALLED)
        check("a staged install registers nothing", not any((tmp / "config2").iterdir()) and
              not (staged_entry.parent / "mimeinfo.cache").exists())
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return finish()


def finish():
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
