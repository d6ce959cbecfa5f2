"""End-to-end test of the exit-time installation stopped and held at its
steps, from outside, on an installed copy under Xvfb (the fixture of
update_fixture.py).

The installing host runs with a preloaded shim (fs_shim.c) that numbers every
change on disk under a watched folder, kills the host with SIGKILL before a
chosen one or holds it there, and can refuse renameat2's exchange with EINVAL
as NFS and FUSE do.

- Kills: a run to the end lists the steps of the installation; then, for each
  step, the old copy is installed again, an update staged, and the host killed
  at that step on its way out. After each, the command's link and the desktop
  entry's Exec each start a host whose page answers: the old version until
  one step, the new from that step on, never neither. The table is run over
  the home as the install step lays it out, with the exchange allowed and
  refused, and over an app folder of the earlier layout with it refused (the
  earlier copy becomes the layout on the way).
- Second launch: the first instance's exit is held right after it removed
  the single-instance socket (before it reads the staged archive) and, in
  another row, while it unpacks. A
  second launch then starts and answers; the first, let go, installs, and the
  new version runs afterwards.

Usage (under run-under-xvfb.sh): test_update_steps.py CMAKE BUILD_DIR AUTHORITY_DIR SHIM
"""

import os
import sys
import threading
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from update_fixture import IDENTIFIER, NEW, OLD, Journey, e2e, entry_command  # noqa: E402


def main():
    cmake, build, authority, shim = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    t = e2e.Checker()
    try:
        j = Journey(t, cmake, build, authority)
    except RuntimeError as e:
        t.check("the fixture is made", False, str(e))
        return t.finish()
    log = j.tmp / "shim.log"
    table = []

    def shim_env(watch, no_exchange, **more):
        env = dict(os.environ, LD_PRELOAD=shim, FOLIAN_SHIM_WATCH=str(watch), FOLIAN_SHIM_LOG=str(log),
                   FOLIAN_SHIM_NO_EXCHANGE="1" if no_exchange else "0")
        env.update({f"FOLIAN_SHIM_{k.upper()}": str(v) for k, v in more.items()})
        return env

    def steps_of_log():
        if not log.exists():
            return []
        return [line.split(" ", 2) for line in log.read_text().splitlines()]

    def answers(run, argv):
        """Starts a host through argv; the version its page reports, or None
        (also when nothing stands at the path to start)."""
        try:
            prog = j.start({OLD: (run, []), NEW: (run, [])}, argv)
        except OSError as e:
            t.check(f"{run}: something to start", False, str(e))
            return None
        got = j.waited(f"{run}:loaded")
        prog.signal()
        ended = prog.wait(30)
        t.equal(f"{run}: ends on SIGTERM", ended, 0)
        return got.get("version") if isinstance(got, dict) else None

    def prepare(earlier):
        j.install_old()
        if earlier:
            j.make_earlier_layout()
        if log.exists():
            log.unlink()

    def relative(path):
        try:
            return str(Path(path).relative_to(j.home.parent))
        except ValueError:
            return path

    try:
        # ---- the kill table ----------------------------------------------------
        for mode, earlier, no_exchange in (("home", False, False), ("home, no exchange", False, True),
                                           ("earlier layout, no exchange", True, True)):
            prepare(earlier)
            # A run to the end lists the steps.
            prog = j.stage_from_page(f"{mode}: listed", env=shim_env(j.home, no_exchange))
            prog.signal()
            t.equal(f"{mode}: a run to the end exits", prog.wait(60), 0)
            t.equal(f"{mode}: nothing on standard error", prog.stderr_text(), "")
            j.whole(f"{mode}: run to the end", NEW)
            steps = steps_of_log()
            t.check(f"{mode}: the installation has steps", len(steps) >= 5, str(steps))
            seen_new = False
            for n, call, path in steps:
                row = f"{mode}: killed before step {n} ({call} {relative(path)})"
                prepare(earlier)
                prog = j.stage_from_page(row, env=shim_env(j.home, no_exchange, stop_at=n, action="kill"))
                prog.signal()
                t.equal(f"{row}: killed", prog.wait(60), -9)
                through_link = answers(f"{row}: through the link", [str(j.link)])
                through_entry = answers(f"{row}: through the entry", entry_command(j.entry))
                allowed = (NEW,) if seen_new else (OLD, NEW)
                t.check(f"{row}: the link starts a whole copy", through_link in allowed, str(through_link))
                t.equal(f"{row}: the entry's Exec starts the same", through_entry, through_link)
                seen_new = seen_new or through_link == NEW
                table.append(f"{row}: {through_link}")
            t.check(f"{mode}: the new version from some step on", seen_new)

        # ---- a second launch during the exit-time installation ---------------------
        # The single-instance socket: its removal is the exit's first work.
        socket = Path("/tmp") / (IDENTIFIER.replace("-", "_").replace(".", "_") + "_si.sock")
        # Its removal at exit is the last change to it (start-up removes a
        # stale one first); the extraction's first file is the first of its kind.
        for row, watch, pick, when in (
                ("once the single-instance socket is gone, before the staged archive is read", socket,
                 lambda steps: [n for n, call, path in steps if call in ("unlink", "remove")][-1:], "after"),
                ("while the archive is unpacked", j.home,
                 lambda steps: [n for n, call, path in steps
                                if ".folian-incoming-" in path and call.startswith("open")][:1], "before"),
        ):
            run = f"second launch, {row}"
            prepare(False)
            prog = j.stage_from_page(f"{run}: listed", env=shim_env(watch, False))
            prog.signal()
            t.equal(f"{run}: a run to the end exits", prog.wait(60), 0)
            chosen = pick(steps_of_log())
            if not t.check(f"{run}: the step is found", bool(chosen), str(steps_of_log())):
                continue
            prepare(False)
            signal_fifo, resume_fifo = j.tmp / "shim.signal", j.tmp / "shim.resume"
            for fifo in (signal_fifo, resume_fifo):
                if fifo.exists():
                    fifo.unlink()
                os.mkfifo(fifo)
            reached = {}

            def wait_signal():
                with open(signal_fifo, "rb") as f:
                    reached["line"] = f.read().decode()
            waiter = threading.Thread(target=wait_signal, daemon=True)
            waiter.start()
            first = j.stage_from_page(run, env=shim_env(watch, False, stop_at=chosen[0], action="pause", when=when,
                                                        signal=signal_fifo, resume=resume_fifo))
            first.signal()
            waiter.join(60)
            t.check(f"{run}: the first instance's exit is held at its step", "line" in reached, str(reached))
            t.check(f"{run}: the single-instance socket is gone", not socket.exists())
            unpacking = watch == j.home
            if unpacking:
                t.check(f"{run}: the first's extraction folder is there",
                        any(p.name.startswith(".folian-incoming-") for p in j.home.iterdir()))
            else:
                t.check(f"{run}: the staged archive is there", j.staged.is_file())
            second = j.start({OLD: (f"{run}: second", ["check"])}, [str(j.link)])
            t.equal(f"{run}: the second launch starts", j.waited(f"{run}: second:loaded"), {"version": OLD})
            t.equal(f"{run}: and its page answers",
                    (j.waited(f"{run}: second:check").get("ok") or {}).get("version"), NEW)
            # Its start-up (done before its page loads) left the first's work alone.
            if unpacking:
                t.check(f"{run}: the first's extraction folder is still there",
                        any(p.name.startswith(".folian-incoming-") for p in j.home.iterdir()))
            else:
                t.check(f"{run}: the staged archive is still there", j.staged.is_file())
            t.check(f"{run}: the first instance is still held", first.proc.poll() is None)
            try:  # only while the first waits there: never held up by a first that went
                os.close(os.open(resume_fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError as e:
                t.check(f"{run}: the first instance is let go", False, str(e))
            t.equal(f"{run}: the first instance exits", first.wait(60), 0)
            t.equal(f"{run}: nothing on its standard error", first.stderr_text(), "")
            t.equal(f"{run}: the first installed the new version", j.copy_version(), NEW)
            second.signal()
            t.equal(f"{run}: the second instance ends", second.wait(30), 0)
            j.whole(run, NEW)
            j.reports_version(f"{run}: afterwards", NEW, entry_command(j.entry))
    finally:
        j.close()
        print("\n".join(table), flush=True)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
