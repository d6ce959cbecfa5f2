"""The installed copy on a desktop, end to end under Xvfb: a test variant of the
host (its own identifier, the default page of web/ with report.js added) is
installed by `cmake --install --component` into a prefix inside this run's own
home, and then reached only as a user would reach it: through xdg-open of
links of the application's scheme.

- The tree and the desktop entry (a table of its keys; desktop-file-validate),
  and the registration of the entry as the scheme's handler.
- No instance running: xdg-open starts the installed host; the page gets the
  link from get_current and moves to the same path on the built-in origin,
  where it has the bridge and its calls are answered.
- The instance running: a second xdg-open (and then the installed command)
  hands the link over and ends with status 0; the page receives
  "deep-link://new-url" with the link in the URL parser's serialised form and
  moves there.
- A page route on the built-in origin is served by the index fallback, has the
  bridge, and the assets fetched there carry their content types.

Usage (under run-under-xvfb.sh): test_desktop.py CMAKE BUILD_DIR HOST_CONFIG
"""

import json
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402
from desktop_entry import entry_keys, expected_keys, validation  # noqa: E402

COMPONENT = "folian_e2e_desktop"
EXECUTABLE = "folian_e2e_desktop"
COMMAND = "folian-e2e-desktop"
BUILT_IN = "folian://localhost"
TITLE = "Pagemoth Folian"
VERSION = "0.1.3816"


def window_class(window_id):
    out = subprocess.run(["xprop", "-id", window_id, "WM_CLASS"], capture_output=True, text=True, timeout=10)
    return re.findall(r'"([^"]*)"', out.stdout)


def main():
    cmake, build, config = sys.argv[1], sys.argv[2], json.loads(Path(sys.argv[3]).read_text())
    ident = config["identifier"]
    t = e2e.Checker()
    home = Path(os.environ["HOME"])
    prefix = home / ".local"
    # The user's own applications folder is the prefix's, as on a desktop
    # where the copy went to ~/.local.
    env = dict(os.environ, XDG_DATA_HOME=str(prefix / "share"))

    # ---- the installed copy --------------------------------------------------
    run = subprocess.run([cmake, "--install", build, "--prefix", str(prefix), "--component", COMPONENT], env=env,
                         capture_output=True, text=True, timeout=120)
    if not t.equal("the variant installs into the temporary prefix", run.returncode, 0):
        print(run.stdout, run.stderr)
        return t.finish()
    home = prefix / "lib" / ident
    executable = home / EXECUTABLE
    t.equal("the app's home: the executable's path through the current copy, the copy, the lock",
            sorted(p.name + (" -> " + os.readlink(p) if p.is_symlink() else "") for p in home.iterdir()),
            sorted([f"{EXECUTABLE} -> current/{EXECUTABLE}", "current -> app-installed", "app-installed",
                    ".folian-install.lock"]))
    t.equal("the copy holds the executable and the marker", sorted(p.name for p in (home / "current").iterdir()),
            sorted([EXECUTABLE, ".folian-bundle"]))
    t.equal("only this variant is installed", [p.name for p in (prefix / "lib").iterdir()], [ident])
    link = prefix / "bin" / COMMAND
    t.check("the command links to the executable", link.is_symlink() and link.resolve() == executable.resolve())
    entry = prefix / "share" / "applications" / f"{ident}.desktop"
    group, keys = entry_keys(entry)
    t.equal("the entry's group", group, "[Desktop Entry]")
    t.equal("the entry's keys", keys, expected_keys(config, executable, "Folian_e2e_desktop"))
    t.equal("desktop-file-validate passes", validation(entry), (0, ""))
    for size in ("32x32", "128x128", "256x256"):
        t.check(f"the {size} icon", (prefix / "share/icons/hicolor" / size / "apps" / f"{ident}.png").is_file())
    query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/mothpage"], env=env,
                           capture_output=True, text=True)
    t.equal("the entry is the user's handler of the scheme", query.stdout.strip(), f"{ident}.desktop")

    server = e2e.fixture_listener(here / "report.js")
    if server is None:
        return 1
    first = None
    try:
        # ---- a link with no instance running --------------------------------
        first = e2e.Program(["xdg-open", "mothpage://open/x?y=1"], env=env)
        arrived = f"{BUILT_IN}/open/x?y=1"
        t.equal("xdg-open starts the installed host; the page arrives on the built-in origin",
                server.wait_for(f"load 1 {arrived}", timeout=90), {"origin": BUILT_IN, "bridge": True,
                                                                  "title": "Folian host"})
        t.equal("the page there got the link from get_current",
                server.wait_for(f"item {arrived} deep-link"), 'opened links ["mothpage://open/x?y=1"]')
        t.equal("a call from the built-in origin is answered", server.wait_for(f"item {arrived} app"),
                f"version {VERSION}")
        t.check("the page first loaded from the local server",
                any(n.startswith("load 1 http://localhost:") for n in server.reported()), sorted(server.reported()))
        window = e2e.wait_window(TITLE)
        t.equal("the window's class is the entry's StartupWMClass", window_class(window)[-1:],
                [keys["StartupWMClass"]])

        # ---- a link with the instance running -------------------------------
        server.wait_for(f"listening {arrived}")
        second = subprocess.run(["xdg-open", "mothpage://Open/%7Ea b"], env=env, capture_output=True, text=True,
                                timeout=60)
        t.equal("the second process hands over and exits 0", second.returncode, 0)
        t.equal("the first page receives the link in its serialised form",
                server.wait_for(f"deep-link-event {arrived} 1"), ["mothpage://Open/%7Ea%20b"])
        moved = f"{BUILT_IN}/Open/%7Ea%20b"
        t.equal("and moves there", server.wait_for(f"load 1 {moved}")["bridge"], True)
        t.equal("the page there answers calls", server.wait_for(f"item {moved} app"), f"version {VERSION}")

        # ---- a route of the page on the built-in origin ---------------------
        # xdg-open finds the handler by the scheme as written, so a link whose
        # scheme is in capitals goes to the installed command directly, as a
        # file manager's "open with" would.
        server.wait_for(f"listening {moved}")
        third = subprocess.run([str(link), "MOTHPAGE://some/route?x=1#y"], env=env, capture_output=True,
                               text=True, timeout=60)
        t.equal("the installed command hands a link over too", third.returncode, 0)
        t.equal("the scheme arrives in lower case", server.wait_for(f"deep-link-event {moved} 1"),
                ["mothpage://some/route?x=1#y"])
        route = f"{BUILT_IN}/some/route?x=1#y"
        t.equal("the route is served by the index fallback, with the bridge", server.wait_for(f"load 1 {route}"),
                {"origin": BUILT_IN, "bridge": True, "title": "Folian host"})
        t.equal("a call from the route is answered", server.wait_for(f"item {route} app"), f"version {VERSION}")
        for path, kind in (("/style.css", "text/css"), ("/app.js", "text/javascript"),
                           ("/some/route?x=1", "text/html")):
            t.equal(f"{path} fetched there carries {kind}", server.wait_for(f"fetched {route} {path}"),
                    {"status": 200, "type": kind})

        # The page at each address asked get_current again (its tab storage is
        # kept per origin) and must not have loaded itself once more.
        t.equal("each address loaded once", sorted(n for n in server.reported() if n.startswith("load ")
                                                   and not n.startswith("load 1 http://localhost:")),
                sorted(f"load 1 {a}" for a in (arrived, moved, route)))

        # ---- the end ---------------------------------------------------------
        # xdg-open waits for the program it started: ending the host ends it.
        os.killpg(first.proc.pid, signal.SIGTERM)
        t.check("the host and xdg-open end", first.wait(30) is not None)
    except Exception as e:  # noqa: BLE001 - a failed wait fails the run with what was seen
        t.check("the journey completes", False, f"{type(e).__name__}: {e}")
    finally:
        if first is not None:
            first.kill_group()
        server.close()
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
