"""End-to-end test of what the page holds under resource ids: a test variant of
the real host, started with a soft limit of 1,024 descriptors, loads
page/index.html, which opens files and line readers on one file and lets go of
them through plugin:resources|close, before and after a reload of itself. The
test counts the host's descriptors on that file (/proc/<host>/fd) between the
page's steps, and tells the page to go on by writing go-<step> for the
listener to serve.

Usage (under run-under-xvfb.sh): test_resources.py PATH/TO/host
"""

import os
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

LIMIT = 1024


def descriptors_on(pid, path):
    """How many of the process's descriptors are open on the file."""
    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                count += 1
        except OSError:
            pass
    return count


def soft_descriptor_limit(pid):
    for line in Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            return int(line.split()[3])
    return None


def main():
    host = sys.argv[1]
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
    served = tmp / "served"
    served.mkdir(exist_ok=True)
    t = e2e.Checker()

    server = e2e.fixture_listener(here / "page" / "index.html", root=served)
    if server is None:
        return 1
    # The limit is the host's own, set before it starts, as a shell's would be.
    prog = e2e.Program(["/bin/bash", "-c", f'ulimit -Sn {LIMIT} && exec "$0"', host], capture_stderr=True)

    def waited(name, timeout=60):
        return server.value_or_end(name, prog, timeout)

    def go(step):
        (served / f"go-{step}").write_text("go")

    with server, prog:
        pid = prog.proc.pid
        started = waited("started")
        t.check("the page started", "file" in started, f"got {started!r}")
        if "file" not in started:
            return t.finish()
        file = started["file"]
        t.equal("the host runs under the limit", soft_descriptor_limit(pid), LIMIT)
        t.equal("the built-in scheme answers the page on the local server's origin", started["scheme"], {"ok": 200})
        t.equal("a menu command says it is not available", started["menu"],
                {"error": "Command plugin:menu|new is not available in this host"})

        with e2e.UsageRow(pid, "200 handles and 50 line readers, half closed, a reload, the rest closed") as row:
            t.equal("250 opened", waited("opened"), {"handles": 200, "readers": 50})
            t.equal("each holds a descriptor", descriptors_on(pid, file), 250)
            go("close-some")
            t.equal("100 handles and the 50 readers closed, the rest still read",
                    waited("closed-some"), {"closed": {"ok": 150, "errors": []}, "kept": 100, "read": {"ok": 11}})
            t.equal("closing freed their descriptors", descriptors_on(pid, file), 100)
            go("reload")
            t.equal("the reloaded page has the ids", waited("reloaded"), {"kept": 100})
            t.equal("a reload lets go of nothing: the ids stay the page's", descriptors_on(pid, file), 100)
            go("close-rest")
            rest = waited("closed-rest")
            t.equal("the reloaded page closes what the earlier load opened", rest.get("closed"),
                    {"ok": 100, "errors": []})
            first = rest.get("first")
            t.equal("a closed id cannot be closed again", rest.get("again"),
                    {"error": f"resource id {first} is invalid"})
            t.check("nor one closed before the reload", str(rest.get("before_reload", {}).get("error", "")).endswith(
                " is invalid"), f"got {rest.get('before_reload')!r}")
            t.equal("no descriptor is left on the file", descriptors_on(pid, file), 0)
        print(f"# {row}", flush=True)
        t.check("the host holds no more descriptors than before", row.after["fds"] <= row.before["fds"] + 10,
                str(row))

        with e2e.UsageRow(pid, "1,100 opens, each closed") as row:
            go("cycle")
            cycled = waited("cycled", timeout=120)
            t.equal("1,100 opens and closes all succeed under the limit", cycled.get("calls"),
                    {"ok": 2200, "errors": []})
            t.equal("sql|load and fs|write_file still work", cycled.get("after"),
                    {"load": {"ok": "sqlite:resources.sqlite"}, "write": {"ok": None}})
        print(f"# {row}", flush=True)
        t.equal("no descriptor is left on the file after the cycle", descriptors_on(pid, file), 0)

        go("exhaust")
        exhausted = waited("exhausted", timeout=120)
        t.check("without closing, the limit is reached", exhausted.get("held", LIMIT) < LIMIT and
                "Too many open files" in str(exhausted.get("refusal")), f"got {exhausted!r}")
        t.equal("closing them all recovers", {k: exhausted.get(k) for k in ("closing", "after")},
                {"closing": {"ok": exhausted.get("held"), "errors": []},
                 "after": {"load": {"ok": "sqlite:resources.sqlite"}, "write": {"ok": None}}})
        t.equal("and frees their descriptors", descriptors_on(pid, file), 0)

        t.check("the host is still running", prog.proc.poll() is None, f"exit status {prog.proc.poll()}")
        prog.signal()
        t.equal("SIGTERM ends the host normally", prog.wait(30), 0)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
