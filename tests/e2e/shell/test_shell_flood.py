"""End-to-end test of a child's output against a page that does not keep up,
under Xvfb, with the host variant of test_shell.py and its page's "flood"
scenario:

- a child writes 1 GiB in lines of 64 KiB while the page is busy for 40 s (a
  loop that the test starts and then lets go); the child must stop at its full
  pipe, the host and the web process must not grow by what it wrote, and once
  the page reads, every byte must arrive (count and checksum, as the child
  reports them); then the same with 256 MiB in lines small enough to be
  evaluated in the page directly, busy for 10 s;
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

LINE = 64 * 1024
# (name, lines, bytes per line, seconds the page is busy): lines of 64 KiB reach
# the page through its fetch, lines of 4000 bytes as evaluated scripts.
ROUNDS = [("fetched", 16384, LINE, 40), ("evaluated", 65536, 4000, 10)]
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


def busy_round(t, server, gates, host, web, name, lines, line, busy_seconds):
    """A child writes `lines` lines of `line` bytes while the page is busy for
    `busy_seconds`, then the page reads them. False when the host ran away and
    the test cannot go on."""
    size = f"{lines * line >> 20} MiB in {line}-byte lines"
    with e2e.UsageRow(host, f"host, {size} to a busy page") as host_busy, \
            e2e.UsageRow(web, f"web process, {size} to a busy page") as web_busy:
        (gates / f"start-{name}").write_text("")
        spawned = server.value_or_timeout(f"spawned-{name}", 30)
        if not t.check(f"the flooding child is spawned ({size})", isinstance(spawned.get("ok"), int),
                       f"got {spawned}"):
            return False
        child = spawned["ok"]
        # How long the page stays busy: what is measured, not a wait for an
        # event. A host that does not hold the child back grows by gigabytes
        # in that time; the row stops early then, before the machine runs short.
        busy_until = time.monotonic() + busy_seconds
        while time.monotonic() < busy_until and max(growth(host_busy), growth(web_busy)) < RUNAWAY_MIB:
            time.sleep(0.2)
        held = written(child) if alive(child) else None
        t.check(f"the child is stopped at its full pipe while the page is busy ({size})",
                held is not None and held < 16 << 20, f"it wrote {held} bytes")
    print(host_busy, flush=True)
    print(web_busy, flush=True)
    t.check(f"the host grows by less than {GROWTH_MIB} MiB while the page is busy ({size})",
            growth(host_busy) < GROWTH_MIB, f"grew {growth(host_busy)} MiB")
    t.check(f"the web process grows by less than {GROWTH_MIB} MiB while the page is busy ({size})",
            growth(web_busy) < GROWTH_MIB, f"grew {growth(web_busy)} MiB")
    if max(growth(host_busy), growth(web_busy)) >= RUNAWAY_MIB:
        return False

    with e2e.UsageRow(host, f"host, the page reads {size}") as host_read, \
            e2e.UsageRow(web, f"web process, the page reads {size}") as web_read:
        (gates / f"release-{name}").write_text("")
        read = server.value_or_timeout(f"read-{name}", 600)
    print(host_read, flush=True)
    print(web_read, flush=True)
    t.check(f"the host grows by less than {GROWTH_MIB} MiB while the page reads ({size})",
            growth(host_read) < GROWTH_MIB, f"grew {growth(host_read)} MiB")
    # The page's own heap keeps the lines it has read until they are
    # collected: a few hundred MiB at a steady rate of reading, however much
    # is read (4 GiB read this way stayed there too). What it must not hold
    # is all that was written, as it did when the host let it all through at
    # once.
    written_mib = lines * line >> 20
    t.check(f"the web process grows by less than the {written_mib} MiB written while the page reads ({size})",
            growth(web_read) < written_mib, f"grew {growth(web_read)} MiB")
    if not isinstance(read, dict):
        read = {"unexpected": read}
    t.equal(f"every line reached the page, the end last ({size})",
            {k: read.get(k) for k in ("lines", "bytes", "end", "errors")},
            {"lines": lines, "bytes": lines * line, "end": {"code": 0, "signal": None}, "errors": []})
    t.equal(f"the page's count and checksum are what the child wrote ({size})",
            f"{read.get('bytes')} {read.get('crc')}", read.get("child"))
    return True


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

        for name, lines, line, busy_seconds in ROUNDS:
            if not busy_round(t, server, gates, prog.proc.pid, web, name, lines, line, busy_seconds):
                return t.finish()

        # A reload while a child floods the page.
        with e2e.UsageRow(prog.proc.pid, "host, a reload while a child floods") as host_reload:
            (gates / "reload").write_text("")
            flooding = e2e.wait_until(lambda: e2e.descendants(prog.proc.pid, "python3"), timeout=30,
                                      what="the child that floods the page")[0]
            t.check("the page reloads in the middle of the flood", waited("reloaded") is True)
            t.run("the child is no longer held once its page is gone, and runs to its end",
                  lambda: e2e.wait_until(lambda: not alive(flooding), timeout=120, what=f"child {flooding} ended"))
            after = waited("after-reload", timeout=60)
            t.equal("the new page reads a child of its own",
                    {k: after.get(k) for k in ("lines", "bytes", "end")} if isinstance(after, dict) else after,
                    {"lines": 3, "bytes": 3 * LINE, "end": {"code": 0, "signal": None}})
            # The rest of the old child's thousands of lines is dropped by the
            # host; at most what was already on its way reaches the new page.
            (gates / "count-stale").write_text("")
            stale = waited("stale")
            print(f"messages of the old page that reached the new one: {stale}", flush=True)
            t.check("the new page is not handed the old page's messages", isinstance(stale, int) and stale < 8,
                    f"got {stale}")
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
