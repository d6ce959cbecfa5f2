"""End-to-end test of the update journey on an installed copy, under Xvfb.

The older test variant is installed into a temporary prefix by the project's
own install step (`cmake --install --component`); the newer variant is
installed the same way into a staging prefix, and its copy packed is the
update (update_fixture.py). The fixture page (page/index.html) fetches its
plan from this test's listener, runs the steps (check, download, overwrite,
mkdir, install) and reports each outcome.

Rows: staging from the page, then quitting with Ctrl+Q and with SIGTERM
installs; the install command relaunches the new version; the menu's Check for
Updates through its dialogs, and its "no update" path; an archive overwritten
through the page's file service is refused at exit; a link to a file outside
the app's folders and a FIFO planted at the staging temporary's name harm
nothing; a folder made by the page at the staged archive's path is replaced,
in the same run and after a restart; archives with sparse members (one all
hole, 1 GiB; one data, hole, data) are installed at their recorded sizes; a
validly signed archive whose bundle records another version than the one
offered is refused. After each, the installed tree is whole: the home's
layout, the marker with the version, and the command's link and the desktop
entry (unchanged) reach the copy that is now there; the copy is started
through them too.

Usage (under run-under-xvfb.sh): test_update.py CMAKE BUILD_DIR AUTHORITY_DIR
"""

import os
import shutil
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from update_fixture import (EXE, IDENTIFIER, MARKER, NEW, OLD, Journey, e2e, entry_command,  # noqa: E402
                            pack)

REFUSED = "failed to install pending update: the staged update archive changed after it was verified"


def main():
    cmake, build, authority = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    t = e2e.Checker()
    try:
        j = Journey(t, cmake, build, authority)
    except RuntimeError as e:
        t.check("the fixture is made", False, str(e))
        return t.finish()

    t.equal("the installed home has the layout", sorted(p.name for p in j.home.iterdir()),
            sorted([EXE, "current", "app-installed", ".folian-install.lock"]))
    t.equal("the command links to the home's executable", os.readlink(j.link), f"../lib/{IDENTIFIER}/{EXE}")
    t.equal("the desktop entry starts the home's executable", entry_command(j.entry), [str(j.installed)])
    t.check("the old and new variants differ", j.old_bytes != j.new_bytes)
    # The page's own bytes in place of the verified archive: the same length
    # with one byte changed, so that only the digest of what the exit reads
    # tells them apart.
    tampered = bytearray(j.archive)
    tampered[len(tampered) // 2] ^= 0x01
    (j.listener_root / "unsigned.tar.gz").write_bytes(bytes(tampered))

    try:
        # ---- from the page: stage, then quit with Ctrl+Q ----------------------
        j.install_old()
        prog = j.stage_from_page("ctrl-q")
        j.press("ctrl+q")
        t.equal("ctrl-q: the host exits", prog.wait(60), 0)
        t.equal("ctrl-q: nothing on standard error", prog.stderr_text(), "")
        t.equal("ctrl-q: the exit installed the new version", j.copy_version(), NEW)
        t.check("ctrl-q: the staged archive is gone", not j.staged.exists())
        j.whole("ctrl-q", NEW)
        j.reports_version("ctrl-q-after", NEW, [str(j.link)])

        # ---- the same with SIGTERM ---------------------------------------------
        j.install_old()
        prog = j.stage_from_page("sigterm")
        prog.signal()
        t.equal("sigterm: the host exits", prog.wait(60), 0)
        t.equal("sigterm: the exit installed the new version", j.copy_version(), NEW)
        j.whole("sigterm", NEW)
        j.reports_version("sigterm-after", NEW, entry_command(j.entry))

        # ---- install_desktop_update_and_relaunch ---------------------------------
        # The plan is chosen by the page's version: the relaunched host runs its own.
        j.install_old()
        prog = j.start({OLD: ("relaunch", ["check", "download", "install"]), NEW: ("relaunched", ["check"])})
        t.equal("relaunch: staged", j.waited("relaunch:download"), {"ok": None})
        t.equal("relaunch: the first host exits", prog.wait(60), 0)
        t.equal("relaunch: the command installed the new version", j.copy_version(), NEW)
        j.whole("relaunch", NEW)
        t.equal("relaunch: the relaunched host is the new version", j.waited("relaunched:loaded"), {"version": NEW})
        t.equal("relaunch: its page answers: no newer update", j.waited("relaunched:check"), {"ok": None})

        def relaunched_stderr():
            """Where the relaunched host's standard error goes: the host of the
            installed copy in the first host's process group."""
            for entry in Path("/proc").iterdir():
                try:
                    if (entry.name.isdigit() and os.getpgid(int(entry.name)) == prog.proc.pid
                            and os.readlink(entry / "exe") == os.path.realpath(j.installed)):
                        return os.readlink(entry / "fd" / "2")
                except OSError:
                    continue
            return None
        # Its messages (a failed install at its exit among them) reach the
        # stream the first host wrote to.
        t.equal("relaunch: the relaunched host writes to the first one's standard error", relaunched_stderr(),
                os.readlink(f"/proc/self/fd/{prog.proc.stderr.fileno()}"))
        j.press("ctrl+q")

        def group_gone():
            # The relaunched host is no child of this test, but stays in the first one's process group.
            try:
                os.killpg(prog.proc.pid, 0)
            except ProcessLookupError:
                return True
            return False
        t.run("relaunch: the relaunched host quits",
              lambda: e2e.wait_until(group_gone, timeout=60, what="the relaunched host's end"))

        # ---- an archive overwritten through the page's file service ------------------
        j.install_old()
        prog = j.start({OLD: ("overwrite", ["check", "download", "overwrite"])})
        t.equal("overwrite: staged", j.waited("overwrite:download"), {"ok": None})
        t.equal("overwrite: the page's file service writes the cache folder", j.waited("overwrite:overwrite"),
                {"ok": None})
        t.check("overwrite: the staged file now holds the page's bytes, of the verified length",
                j.staged.exists() and j.staged.read_bytes() == bytes(tampered) and len(tampered) == len(j.archive))
        j.press("ctrl+q")
        t.equal("overwrite: the host exits", prog.wait(60), 0)
        t.equal("overwrite: one line on standard error", prog.stderr_text(), REFUSED + "\n")
        t.equal("overwrite: the old copy stays", j.copy_version(), OLD)
        t.check("overwrite: the staged file is gone", not j.staged.exists())
        j.whole("overwrite", OLD)
        j.reports_version("overwrite-after", OLD)

        # ---- planted at the staging temporary's name -------------------------------
        # What the staging wrote through before: a link to a file outside the
        # app's folders, and a FIFO that held the download for ever. Planted
        # once the host has started (its start-up removes what stands there).
        outside = j.tmp / "outside" / "precious.txt"
        outside.parent.mkdir(parents=True, exist_ok=True)
        outside.write_text("precious")
        planted_at = j.cache / "pending-update.tar.gz.partial"
        go = j.listener_root / "go.json"
        for kind in ("link", "fifo"):
            run = f"planted-{kind}"
            j.install_old()
            prog = j.start({OLD: (run, ["check", "await-go", "download"])})
            t.equal(f"{run}: the old version", j.waited(f"{run}:loaded"), {"version": OLD})
            t.equal(f"{run}: check offers the new version", (j.waited(f"{run}:check").get("ok") or {}).get("version"),
                    NEW)
            j.cache.mkdir(parents=True, exist_ok=True)
            if kind == "link":
                planted_at.symlink_to(outside)
            else:
                os.mkfifo(planted_at)
            go.write_text("{}")
            t.equal(f"{run}: the download answers: staged", j.waited(f"{run}:download"), {"ok": None})
            go.unlink()
            t.check(f"{run}: the staged archive holds the served bytes",
                    j.staged.is_file() and j.staged.read_bytes() == j.archive)
            t.equal(f"{run}: the file outside is unchanged", outside.read_bytes(), b"precious")
            t.check(f"{run}: what was planted is still there, untouched",
                    planted_at.is_symlink() if kind == "link" else planted_at.is_fifo())
            prog.signal()
            t.equal(f"{run}: the host exits", prog.wait(60), 0)
            t.equal(f"{run}: the exit installed the new version", j.copy_version(), NEW)
            j.whole(run, NEW)
            j.reports_version(f"{run}-after", NEW, [str(j.link)])
            t.check(f"{run}: the next start removed it", not planted_at.exists() and not planted_at.is_symlink())

        # ---- a folder of the page's own at the staged archive's path -------------------
        j.install_old()
        prog = j.stage_from_page("page-folder", steps=("check", "mkdir", "download"))
        t.equal("page-folder: the page made the folder", j.waited("page-folder:mkdir"), {"ok": None})
        prog.signal()
        t.equal("page-folder: the host exits", prog.wait(60), 0)
        t.equal("page-folder: the exit installed the new version", j.copy_version(), NEW)
        # And with a restart between the folder and the download.
        j.install_old()
        prog = j.start({OLD: ("page-folder-made", ["mkdir"])})
        t.equal("page-folder-made: the page made the folder", j.waited("page-folder-made:mkdir"), {"ok": None})
        t.check("page-folder-made: a folder stands at the staged archive's path", j.staged.is_dir())
        prog.signal()
        t.equal("page-folder-made: the host exits", prog.wait(60), 0)
        prog = j.stage_from_page("page-folder-restarted")
        prog.signal()
        t.equal("page-folder-restarted: the host exits", prog.wait(60), 0)
        t.equal("page-folder-restarted: the exit installed the new version", j.copy_version(), NEW)
        j.whole("page-folder-restarted", NEW)

        # ---- sparse members ----------------------------------------------------------
        sparse_folder = j.tmp / "sparse" / "Folian"
        def all_hole(p):
            p.write_bytes(b"")
            os.truncate(p, 1 << 30)

        def data_hole_data(p):
            p.write_bytes(b"head")
            os.truncate(p, 1 << 20)
            with open(p, "ab") as f:
                f.write(b"tail")

        for name, make in (("all-hole", all_hole), ("data-hole-data", data_hole_data)):
            run = f"sparse-{name}"
            shutil.rmtree(sparse_folder.parent, ignore_errors=True)
            shutil.copytree(j.new_copy, sparse_folder, symlinks=True)
            make(sparse_folder / name)
            source = sparse_folder / name
            j.serve(pack(sparse_folder), NEW)
            j.install_old()
            prog = j.stage_from_page(run)
            prog.signal()
            t.equal(f"{run}: the host exits", prog.wait(60), 0)
            t.equal(f"{run}: nothing on standard error", prog.stderr_text(), "")
            installed = j.home / "current" / name
            t.equal(f"{run}: installed at its recorded size",
                    installed.stat().st_size if installed.exists() else None, source.stat().st_size)
            if source.stat().st_blocks * 512 < source.stat().st_size:
                t.check(f"{run}: its holes stay holes", installed.exists() and
                        installed.stat().st_blocks * 512 < 1 << 20, str(installed.stat().st_blocks))
            if name == "data-hole-data":
                t.check(f"{run}: its bytes", installed.exists() and installed.read_bytes() == source.read_bytes())
            j.whole(run, NEW)
            j.reports_version(f"{run}-after", NEW, [str(j.link)])
        shutil.rmtree(sparse_folder.parent, ignore_errors=True)

        # ---- a signed archive of another version than the one offered ------------------
        mislabelled = j.tmp / "mislabelled" / "Folian"
        shutil.copytree(j.new_copy, mislabelled, symlinks=True)
        (mislabelled / MARKER).write_text(f"{IDENTIFIER}\nversion=0.0.5\n")
        j.serve(pack(mislabelled), "0.3.0")
        j.install_old()
        prog = j.stage_from_page("mislabelled", version="0.3.0")
        prog.signal()
        t.equal("mislabelled: the host exits", prog.wait(60), 0)
        t.equal("mislabelled: refused, with its text", prog.stderr_text(),
                "failed to install pending update: the update archive holds version 0.0.5,"
                " not the offered version 0.3.0\n")
        t.equal("mislabelled: the old copy stays", j.copy_version(), OLD)
        j.whole("mislabelled", OLD)
        j.reports_version("mislabelled-after", OLD, [str(j.link)])
        j.serve(j.archive, NEW)

        # ---- the menu's Check for Updates, by keyboard ---------------------------
        # F10 opens the application menu; its item 1 (after About) is the check.
        j.install_old()
        prog = j.start({OLD: ("menu", [])})
        t.equal("menu: old version", j.waited("menu:loaded"), {"version": OLD})
        j.press("F10", "Down", "Down", "Return")
        t.run("menu: Download Complete, then dismissed", lambda: j.dismiss("Download Complete"))
        t.run("menu: Update Available dismissed", lambda: j.dismiss("Update Available"))
        t.check("menu: staged", j.staged.exists() and j.staged.read_bytes() == j.archive)
        j.press("ctrl+q")
        t.equal("menu: the host exits", prog.wait(60), 0)
        t.equal("menu: the exit installed the new version", j.copy_version(), NEW)
        j.whole("menu", NEW)

        prog = j.start({NEW: ("menu-none", [])})
        t.equal("menu-none: new version", j.waited("menu-none:loaded"), {"version": NEW})
        j.press("F10", "Down", "Down", "Return")
        t.run("menu-none: the no-update dialog, dismissed", lambda: j.dismiss("Update"))
        t.check("menu-none: nothing staged", not j.staged.exists())
        j.press("ctrl+q")
        t.equal("menu-none: the host exits", prog.wait(60), 0)
        t.equal("menu-none: the new version stays", j.copy_version(), NEW)
    finally:
        j.close()
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
