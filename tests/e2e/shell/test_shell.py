"""End-to-end test of the shell's input under Xvfb: a host variant whose
capability grants spawn, stdin_write and kill for `sleep`, and a page that
writes 16 MiB to a child that never reads. The host must go on answering the
page meanwhile, kill must end the child and the write at once, and SIGTERM must
end the host while such a write is still waiting.

Usage (under run-under-xvfb.sh): test_shell.py PATH/TO/folian_e2e_shell_host
"""

import os
import signal
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402


def alive(pid):
    """True while the process exists and has not ended (a zombie has)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return fields[0] != "Z"


def main():
    host = sys.argv[1]
    t = e2e.Checker()
    server = e2e.fixture_listener(here / "page" / "index.html")
    if server is None:
        return 1
    prog = e2e.Program([host], env=dict(os.environ), capture_stderr=True)

    def waited(name, timeout=30):
        return server.value_or_timeout(name, timeout)

    with server, prog:
        spawned = waited("spawned")
        if not t.check("spawn of the permitted program answers its pid", isinstance(spawned.get("ok"), int),
                       f"got {spawned}"):
            return t.finish()
        pid = spawned["ok"]
        t.check("the child is running", alive(pid))

        during = waited("answered-while-writing")
        t.equal("a bridge call is answered while 16 MiB wait for a child that never reads", during,
                {"version": {"ok": "0.1.3816"}, "writePending": True, "pid": pid})

        killed = waited("killed")
        t.equal("kill answers null, the write ends with the closed input, and the end carries SIGKILL", killed,
                {"kill": {"ok": None}, "write": {"error": "Broken pipe (os error 32)"},
                 "end": {"code": None, "signal": 9}})
        t.run("the killed child is gone",
              lambda: e2e.wait_until(lambda: not alive(pid), timeout=10, what=f"child {pid} gone"))

        stuck = waited("stuck-again")
        second = stuck.get("pid")
        if t.check("a second child is being written to and the page is still answered",
                   isinstance(second, int) and stuck.get("version") == {"ok": "0.1.3816"}, f"got {stuck}"):
            prog.signal(signal.SIGTERM)
            t.equal("SIGTERM ends the host while the write waits", prog.wait(15), 0)
            t.run("the exit work killed the child",
                  lambda: e2e.wait_until(lambda: not alive(second), timeout=10, what=f"child {second} gone"))
        t.equal("nothing on standard error", prog.stderr_text(), "")
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
