"""End-to-end test of calls whose arguments the page's encoder cannot write: a
test variant of the real host loads page/index.html, which calls a command
with a BigInt, with a cycle and with a 400 MiB string, each followed by an
ordinary call. Each must reject with the encoder's own message without being
sent, and the call after it must still go over the command protocol (an
ipc:// request, no switch to the message channel).

The 400 MiB string takes a few GiB in the web process: a heavy test
(CMakeLists.txt), which never runs beside another run's heavy test.

Usage (under run-under-xvfb.sh --heavy): test_encoding.py PATH/TO/host
"""

import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

CASES = ["a BigInt", "a cycle", "a 400 MiB string"]


def main():
    host = sys.argv[1]
    t = e2e.Checker()
    server = e2e.fixture_listener(here / "page" / "index.html")
    if server is None:
        return 1
    prog = e2e.Program([host], capture_stderr=True)

    def waited(name, timeout=120):
        return server.value_or_end(name, prog, timeout)

    with server, prog:
        rows = {}
        for what in CASES:
            if what == CASES[-1]:
                # What the long string costs the web process, for the record.
                web = e2e.descendants(prog.proc.pid, "WebKitWebProces")
                if web:
                    with e2e.UsageRow(web[0], "web process while " + what + " is refused") as usage:
                        rows[what] = waited(what)
                    print(f"# {usage}", flush=True)
            row = rows.get(what) or waited(what)
            expected = row.get("expected")
            t.check(f"{what}: the engine's encoder refuses it", isinstance(expected, str) and expected != "",
                    f"got {row!r}")
            t.equal(f"{what}: the call rejects with the encoder's message", row.get("call"), {"error": expected})
            t.equal(f"{what}: it is not sent, and the next call is one command-protocol request",
                    row.get("requests"), {"call": 0, "next": 1})
            t.equal(f"{what}: the next call is answered", row.get("next"), {"ok": "0.1.3816"})
            t.equal(f"{what}: the page never switched to the message channel", row.get("warnings"), 0)
            print(f"# {what}: {expected}", flush=True)
        t.equal("the page finished", waited("done"), True)
        t.check("the host is still running", prog.proc.poll() is None, f"exit status {prog.proc.poll()}")
        prog.signal()
        t.equal("SIGTERM ends the host normally", prog.wait(30), 0)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
