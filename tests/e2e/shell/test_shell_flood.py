"""End-to-end test of a child's output against a page that does not keep up,
under Xvfb, with the host variant of test_shell.py and its page's "flood"
scenario:

- a child writes 1 GiB in lines of 64 KiB while the page is busy for 40 s (a
  loop that the test starts and then lets go); the child must stop at its full
  pipe, the host and the web process must not grow by what it wrote, and once
  the page reads, every byte must arrive (count and checksum, as the child
  reports them);
- the page reloads while a child floods it: the child is then no longer held
  (it runs to its end), the host's memory is back, the new page is served, and
  SIGTERM still ends the host at once.

Each row prints the host's and the web process's memory, threads and
descriptors before, at peak and after.

Usage (under run-under-xvfb.sh): test_shell_flood.py PATH/TO/folian_e2e_shell_host
"""

import os
import signal
import sys
import tempfile
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

LINES = 16384
LINE = 64 * 1024
BUSY_SECONDS = 40
# A bound on growth, where the fault took gigabytes.
GROWTH_MIB = 64
RUNAWAY_MIB = 2048
WEB_PROCESS = "WebKitWebProces"


def alive(pid):
    """True while the process exists and has not ended (a zombie has)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return fields[0] != "Z"


def written(pid):
    """The bytes the process has written so far (all its descriptors)."""
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("wchar:"):
            return int(line.split()[1])
    return None


def growth(row):
    return row.peak["rss_mib"] - row.before["rss_mib"]


def main():
    host = sys.argv[1]
    t = e2e.Checker()
    gates = Path(tempfile.mkdtemp(prefix="folian-flood-"))
    (gates / "scenario").write_text("flood")
    server = e2e.fixture_listener(here / "page" / "index.html", root=gates)
    if server is None:
        return 1
    prog = e2e.Program([host], env=dict(os.environ), capture_stderr=True)

    def waited(name, timeout=30):
        return server.value_or_timeout(name, timeout)

    with server, prog:
        if not t.check("the page waits for the flood to start", waited("flood-waiting") is True):
            return t.finish()
        web = e2e.wait_until(lambda: e2e.descendants(prog.proc.pid, WEB_PROCESS), timeout=30,
                             what="the web process")[0]

        # 1 GiB while the page is busy, then read.
        with e2e.UsageRow(prog.proc.pid, "host, 1 GiB to a busy page") as host_busy, \
                e2e.UsageRow(web, "web process, 1 GiB to a busy page") as web_busy:
            (gates / "start").write_text("")
            spawned = waited("flood-spawned")
            if not t.check("the flooding child is spawned", isinstance(spawned.get("ok"), int), f"got {spawned}"):
                return t.finish()
            child = spawned["ok"]
            # How long the page stays busy: what is measured, not a wait for an
            # event. A host that does not hold the child back grows by
            # gigabytes in that time; the row stops early then, before the
            # machine runs short.
            busy_until = time.monotonic() + BUSY_SECONDS
            while time.monotonic() < busy_until and max(growth(host_busy), growth(web_busy)) < RUNAWAY_MIB:
                time.sleep(0.2)
            held = written(child) if alive(child) else None
            t.check("the child is stopped at its full pipe while the page is busy",
                    alive(child) and held is not None and held < 16 << 20, f"it wrote {held} bytes")
        print(host_busy, flush=True)
        print(web_busy, flush=True)
        t.check(f"the host grows by less than {GROWTH_MIB} MiB while the page is busy",
                growth(host_busy) < GROWTH_MIB, f"grew {growth(host_busy)} MiB")
        t.check(f"the web process grows by less than {GROWTH_MIB} MiB while the page is busy",
                growth(web_busy) < GROWTH_MIB, f"grew {growth(web_busy)} MiB")
        if max(growth(host_busy), growth(web_busy)) >= RUNAWAY_MIB:
            return t.finish()

        with e2e.UsageRow(prog.proc.pid, "host, the page reads 1 GiB") as host_read, \
                e2e.UsageRow(web, "web process, the page reads 1 GiB") as web_read:
            (gates / "release").write_text("")
            read = waited("flood-read", timeout=600)
        print(host_read, flush=True)
        print(web_read, flush=True)
        t.check(f"the host grows by less than {GROWTH_MIB} MiB while the page reads",
                growth(host_read) < GROWTH_MIB, f"grew {growth(host_read)} MiB")
        # The page's own heap holds the lines it has read until they are
        # collected, which settles at a few hundred MiB however much is read;
        # what it must not hold is the 1 GiB written.
        t.check("the web process grows by less than half of what the child wrote while the page reads",
                growth(web_read) < 512, f"grew {growth(web_read)} MiB")
        child_says = read.get("child") if isinstance(read, dict) else None
        t.equal("every line reached the page, the end last", {k: read.get(k) for k in ("lines", "bytes", "end", "errors")}
                if isinstance(read, dict) else read,
                {"lines": LINES, "bytes": LINES * LINE, "end": {"code": 0, "signal": None}, "errors": []})
        t.equal("the page's count and checksum are what the child wrote",
                f"{read.get('bytes')} {read.get('crc')}" if isinstance(read, dict) else read, child_says)

        # A reload while a child floods the page.
        with e2e.UsageRow(prog.proc.pid, "host, a reload while a child floods") as host_reload:
            (gates / "reload").write_text("")
            flooding = e2e.wait_until(lambda: e2e.descendants(prog.proc.pid, "python3"), timeout=30,
                                      what="the second flooding child")[0]
            t.check("the page reloads in the middle of the flood", waited("reloaded") is True)
            t.run("the child is no longer held once its page is gone, and runs to its end",
                  lambda: e2e.wait_until(lambda: not alive(flooding), timeout=120, what=f"child {flooding} ended"))
            after = waited("after-reload", timeout=60)
            t.equal("the new page reads a child of its own",
                    {k: after.get(k) for k in ("lines", "bytes", "end")} if isinstance(after, dict) else after,
                    {"lines": 3, "bytes": 3 * LINE, "end": {"code": 0, "signal": None}})
        print(host_reload, flush=True)
        t.check(f"the host is back within {GROWTH_MIB} MiB of where it was before the reload",
                host_reload.after is not None and
                host_reload.after["rss_mib"] - host_reload.before["rss_mib"] < GROWTH_MIB, str(host_reload))

        prog.signal(signal.SIGTERM)
        t.equal("SIGTERM then ends the host", prog.wait(15), 0)
        t.equal("nothing on standard error", prog.stderr_text(), "")
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
