"""End-to-end test of SQL statements that never end and of a select past its
reply bound, on a test variant of the real host under Xvfb with a window
manager. The page (page/index.html) runs the plan that the listener serves:

* close: a select that never ends on one database and a long one on another;
  sql|close of the first answers, its select fails once with SQLite's
  "interrupted", the other select is answered in full.
* exit, three times (SIGTERM, Ctrl+Q, the window's close): a select that never
  ends and two writes that never end (one inside a transaction, one INSERT ...
  SELECT on its own); the host ends within the bound with status 0, and the
  next start finds nothing of the writes in their files.
* big: a select of 1.2 GB of rows fails at the 1 GiB reply bound, once, again,
  then four at once; once the failures are answered the host's memory is back
  near where it started.

Each row prints the host's memory, threads and descriptors before, at peak
and after. Memory-heavy (gigabytes in the big rows): a heavy test
(CMakeLists.txt), which never runs beside another run's heavy test.

Usage (under run-under-xvfb.sh --heavy --wm): test_sql_bounds.py PATH/TO/folian_e2e_sql_bounds_host
"""

import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

TITLE = "Pagemoth Folian"
IDENTIFIER = "com.pagemoth.folian.e2e"
INTERRUPTED = "error returned from database: (code: 9) interrupted"
TOO_BIG = "error returned from database: (code: 18) string or blob too big"
# A generous outer bound on each exit: it only turns a hang into a failure.
EXIT_BOUND = 10
# The memory that a failed select may leave behind, against the gigabytes it took.
KEPT_MIB = 64
# How many such selects each round runs at once, each on a connection (and a
# worker thread) of its own: a second round finds the allocator's thresholds
# moved by the first, and four at once were 5.5 GB that stayed.
BIG_ROUNDS = [1, 1, 4]


def main():
    host = sys.argv[1]
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
    data = Path(os.environ["XDG_DATA_HOME"]) / IDENTIFIER
    served = tmp / "served"
    served.mkdir(exist_ok=True)
    t = e2e.Checker()
    server = e2e.fixture_listener(here / "page" / "index.html", root=served)
    if server is None:
        return 1
    rows = []

    def start(plan):
        for old in served.glob("go-*.json"):
            old.unlink()
        (served / "plan.json").write_text(json.dumps(plan))
        return e2e.Program([host], env=dict(os.environ), capture_stderr=True)

    def go(run):
        (served / f"go-{run}.json").write_text("{}")

    def waited(prog, name, timeout=60):
        return server.value_or_end(name, prog, timeout)

    def wal_size(name):
        try:
            return (data / f"{name}.sqlite-wal").stat().st_size
        except FileNotFoundError:
            return 0

    with server:
        # ---- sql|close while its select never ends ---------------------------
        with start({"run": "close", "kind": "close"}) as prog:
            if t.equal("close: the select that never ends is running", waited(prog, "close:ready"), True):
                with e2e.UsageRow(prog.proc.pid, "sql|close of a database whose select never ends") as row:
                    go("close")
                    closed = waited(prog, "close:closed")
                rows.append(row)
                t.equal("close: sql|close answers true while the select runs", closed.get("close"), {"ok": True})
                t.equal("close: the select is answered with a failure", closed.get("select"), {"error": INTERRUPTED})
                t.equal("close: the other database's select is not interrupted", closed.get("other"),
                        {"ok": [{"n": 20000000}]})
                t.equal("close: the closed database refuses calls until loaded again", closed.get("after"),
                        {"error": "attempted to acquire a connection on a closed pool"})
                t.equal("close: a new load serves it again", (closed.get("reload"), closed.get("marks")),
                        ({"ok": "sqlite:endless.sqlite"}, 1))
            prog.signal()
            t.equal("close: SIGTERM ends the host afterwards", prog.wait(EXIT_BOUND), 0)

        # ---- the exit while a select and two writes never end ----------------
        def press_quit(prog):
            e2e.focus(e2e.wait_window(TITLE, timeout=30))
            e2e.key("ctrl+q")

        def close_window(prog):
            subprocess.run(["wmctrl", "-i", "-c", e2e.wait_window(TITLE, timeout=30)], check=True, timeout=10)

        exits = [
            ("sigterm", lambda prog: prog.signal(signal.SIGTERM)),
            ("ctrl-q", press_quit),
            ("window-close", close_window),
        ]
        for number, (run, end) in enumerate(exits):
            with start({"run": run, "kind": "exit"}) as prog:
                t.equal(f"{run}: the writes of the runs before left nothing", waited(prog, f"{run}:left"),
                        {"marks": 2 * number, "transaction": 0, "insert": 0})
                if not t.equal(f"{run}: the select and the writes are running", waited(prog, f"{run}:ready"), True):
                    continue
                # Uncommitted pages of both writes reach their write-ahead logs
                # (the last exit left none).
                t.run(f"{run}: the writes reach their files",
                      lambda: e2e.wait_until(lambda: min(wal_size("transaction"), wal_size("insert")) > 8 << 20,
                                             timeout=60, what="8 MiB in each write-ahead log"))
                with e2e.UsageRow(prog.proc.pid, f"exit by {run} with a select and two writes that never end") as row:
                    started = time.monotonic()
                    end(prog)
                    status = prog.wait(EXIT_BOUND)
                    took = time.monotonic() - started
                rows.append(row)
                t.equal(f"{run}: the host ends with status 0 (in {took:.1f} s)", status, 0)
                t.equal(f"{run}: nothing on standard error", prog.stderr_text(), "")
                # The last connection to close a database ends its write-ahead
                # log: none is left once every connection has closed.
                logs = [name for name in ("endless", "transaction", "insert") if wal_size(name) > 0]
                t.equal(f"{run}: the exit closed every database", logs, [])

        with start({"run": "check", "kind": "check"}) as prog:
            t.equal("after the three exits: the writes left nothing", waited(prog, "check:left"),
                    {"marks": 2 * len(exits), "transaction": 0, "insert": 0})
            prog.signal()
            t.equal("check: SIGTERM ends the host", prog.wait(EXIT_BOUND), 0)
        for name in ("transaction", "insert"):
            with sqlite3.connect(data / f"{name}.sqlite") as db:
                t.equal(f"the {name} file, read directly: no rows, intact",
                        (db.execute("SELECT count(*) FROM big").fetchone()[0],
                         db.execute("PRAGMA integrity_check").fetchone()[0]), (0, "ok"))

        # ---- a select that fails at its reply bound gives its memory back -----
        rounds = [[f"big-{n}", at_once] for n, at_once in enumerate(BIG_ROUNDS, 1)]
        with start({"run": "big", "kind": "big", "rounds": rounds}) as prog:
            start_rss = None
            for run, at_once in rounds:
                if not t.equal(f"{run}: the page is ready", waited(prog, f"{run}:ready"), True):
                    break
                with e2e.UsageRow(prog.proc.pid, f"{run}: {at_once} x a 1.2 GB select that fails at its bound") as row:
                    go(run)
                    failed = waited(prog, f"{run}:failed", timeout=180)
                rows.append(row)
                start_rss = start_rss if start_rss is not None else row.before["rss_mib"]
                t.equal(f"{run}: each select fails at the reply bound", failed.get("failed"),
                        [{"error": TOO_BIG}] * at_once)
                t.equal(f"{run}: the next select is answered", failed.get("next"), {"ok": [{"b": 2}]})
                t.check(f"{run}: it took gigabytes at its peak", row.peak["rss_mib"] - row.before["rss_mib"] > 900,
                        str(row))
                t.check(f"{run}: once answered, the host is back within {KEPT_MIB} MiB of its start",
                        row.after["rss_mib"] - start_rss < KEPT_MIB, str(row))
            prog.signal()
            t.equal("big: SIGTERM ends the host", prog.wait(EXIT_BOUND), 0)

    for row in rows:
        print(f"# {row}", flush=True)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
