"""End-to-end test of the page as an attacker or a buggy page would be: a test
variant of the real host loads page/index.html, which calls every command that
the built-in tables grant (dialogs and restart left out) with bodies that are
no argument object, with every argument of the wrong type or at the edge of
its range (2^32-1 lengths and ids, 70,000-character paths with NUL bytes, deep
nesting), on real file handles and with options members of the wrong type.
Every call must settle within a second and the host must keep running; a
read of 2^32-1 bytes from a 64 KiB file answers that file.

The list of commands comes from the grants program, which resolves the tables
as the host does; the listener serves it to the page as commands.json.

Usage (under run-under-xvfb.sh): test_calls.py PATH/TO/host PATH/TO/grants
"""

import json
import os
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

TITLE = "Pagemoth Folian"


def main():
    host, grants = sys.argv[1], sys.argv[2]
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
    t = e2e.Checker()

    listed = subprocess.run([grants], capture_output=True, text=True, check=True, timeout=60).stdout
    commands = [json.loads(line)["key"] for line in listed.splitlines() if line.strip()]
    served = tmp / "served"
    served.mkdir(exist_ok=True)
    (served / "commands.json").write_text(json.dumps(commands))
    expected = [k for k in commands if not k.startswith("plugin:dialog|") and k != "plugin:process|restart"]

    server = e2e.fixture_listener(here / "page" / "index.html", root=served)
    if server is None:
        return 1
    env = dict(os.environ, FOLIAN_E2E_OPENER_LOG=str(tmp / "opener.log"))
    prog = e2e.Program([host], env=env, capture_stderr=True)

    def waited(name, timeout):
        return server.value_or_end(name, prog, timeout)

    with server, prog:
        t.equal("the page calls every granted command but dialogs and restart", waited("commands", 60),
                len(expected))
        t.equal("fs read of 2^32-1 bytes from a 64 KiB file answers the file's bytes and their count",
                waited("read-64k", 60),
                {"length": 65536 + 8, "bytes_match": True, "count": 65536, "at_end": [0] * 8})
        table = waited("table", 180)
        t.equal("every command of the table was called", table.get("keys"), len(expected))
        t.check("thousands of calls made", table.get("calls", 0) > 40 * len(expected), f"got {table.get('calls')}")
        t.equal("no call is left unanswered", table.get("outcomes", {}).get("unanswered", 0), 0)
        t.equal("every call answers within a second", table.get("slow"), [])
        print(f"# outcomes {table.get('outcomes')}, slowest {table.get('slowest')}, "
              f"{table.get('seconds')} s in all", flush=True)
        t.equal("the host still answers afterwards", waited("alive", 30), {"ok": "0.1.3816"})
        t.check("the host is still running", prog.proc.poll() is None, f"exit status {prog.proc.poll()}")
        # Whatever a handler threw was answered; none should throw at all.
        thrown = [line for line in prog.stderr_text().splitlines()
                  if "json.exception" in line or "bad_alloc" in line or "terminate" in line]
        t.equal("no handler ended by an exception", thrown[:10], [])

        t.check("its window is still there", bool(e2e.wait_window(TITLE, timeout=10)))
        prog.signal()
        t.equal("SIGTERM ends the host normally", prog.wait(30), 0)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
