"""End-to-end test of the file service's bounds on the real host under Xvfb:
a test variant of the host loads page/index.html, which runs the rows that
the test's plan names and reports how its calls settled. Each row prints the
host's memory, threads and descriptors before, at its peak and after.

- race: another process flips a link and a linked folder in the application's
  data folder between the inside of the scope and a folder outside, as fast as
  it can, while the page makes 20,000 reads and writes through them: nothing
  outside is ever read or written.
- fifo: reads of a named pipe nobody writes answer at once, and an exists
  call is answered meanwhile.
- body-in, reply-out: a 1 GiB raw body written to a file and the 1 GiB file
  read back: the host's peak stays under 2.3 GB, and it gives the memory back.
- cut-write (a second run of the host): SIGTERM while a 1 GiB write over an
  existing file is under way: the host ends with status 0 and the file holds
  either its old bytes or the whole new ones.

The 1 GiB rows take several gigabytes on the machine (the page's buffers, the
web process, the files where /tmp is a memory file system): a heavy test, whose
runs never overlap another run's heavy test (CMakeLists.txt).

Usage (under run-under-xvfb.sh): test_fs_bounds.py PATH/TO/host
"""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

IDENTIFIER = "com.pagemoth.folian.e2e"
GIB = 1 << 30
MIB = 1 << 20
# What one call of 1 GiB may cost the host at its peak, above what it held
# before: about twice what it carries. WebKit alone holds two copies of a
# request's body (its transfer from the web process and its own) before the
# host sees the request; the host adds none.
PEAK_BOUND_MIB = 2300 * 1000 * 1000 // MIB
# A reply is handed to WebKit as it reads it, the pages it has read given
# back: the host holds it about once.
REPLY_PEAK_BOUND_MIB = 3 * GIB // 2 // MIB
# What it may keep after a row: caches and allocator slack, not the body.
KEPT_BOUND_MIB = 64

# Flips each link between its two targets by renaming a prepared link over
# it, as fast as it can, until SIGTERM; then prints how many flips it made.
FLIPPER = r"""
import json, os, signal, sys
pairs = json.loads(sys.argv[1])
stop = []
signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
n = 0
print("flipping", flush=True)
while not stop:
    for link, a, b in pairs:
        tmp = link + ".flip"
        os.symlink(b if n % 2 else a, tmp)
        os.replace(tmp, link)
    n += 1
print(n, flush=True)
"""


def pattern_gigabyte_sha256():
    """The hash of the page's gigabyte, whose byte i is (i * 131 + (i >> 20)) & 255."""
    block = bytes((i * 131) & 255 for i in range(MIB))
    h = hashlib.sha256()
    # i >> 20 is the MiB's number: within one MiB it adds the same to every byte.
    for m in range(GIB // MIB):
        h.update(block.translate(bytes((b + m) & 255 for b in range(256))))
    return h.hexdigest()


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(16 * MIB):
            h.update(chunk)
    return h.hexdigest()


def snapshot(folder):
    """{name: (bytes, mtime_ns)} of every entry under folder, links as their text."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = Path(root) / name
            st = p.lstat()
            content = os.readlink(p) if p.is_symlink() else (p.read_bytes() if p.is_file() else b"<dir>")
            out[str(p.relative_to(folder))] = (content, st.st_mtime_ns)
    return out


def start_host(host, served, plan):
    (served / "plan.json").write_text(json.dumps(plan))
    for go in (served / "go").glob("*"):
        go.unlink()
    return e2e.Program([host], env=dict(os.environ), capture_stderr=True)


def main():
    host = sys.argv[1]
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
    home = Path(os.environ["HOME"])
    data = Path(os.environ["XDG_DATA_HOME"]) / IDENTIFIER
    downloads = home / "Downloads"
    outside = tmp / "outside"
    t = e2e.Checker()

    # The scope's folders and the folder outside it.
    race = data / "race"
    (race / "insidedir").mkdir(parents=True)
    downloads.mkdir(parents=True)
    (outside / "dir").mkdir(parents=True)
    (race / "inside").write_text("inside, as the test made it")
    (race / "insidedir" / "f").write_text("inside the folder, as the test made it")
    (outside / "secret").write_text("OUTSIDE: must never be read or written")
    (outside / "dir" / "f").write_text("OUTSIDE folder: must never be read or written")
    (race / "link").symlink_to(race / "inside")
    (race / "dirlink").symlink_to(race / "insidedir")
    os.mkfifo(data / "fifo")
    before_outside = snapshot(outside)

    served = tmp / "served"
    (served / "go").mkdir(parents=True)
    server = e2e.fixture_listener(here / "page" / "index.html", root=served)
    if server is None:
        return 1

    def waited(name, timeout, prog):
        """The report, or why it did not come: the time-out, or the host's end."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return server.wait_for(name, timeout=1)
            except TimeoutError as e:
                if prog.proc.poll() is not None:
                    return {"host ended": prog.proc.poll(), "stderr": prog.stderr_text()[-2000:]}
                if time.monotonic() > deadline:
                    return {"timeout": str(e)}

    def row(prog, name, timeout):
        """Runs the page's row `name` inside a usage row and returns (report, usage row)."""
        with e2e.UsageRow(prog.proc.pid, name) as usage:
            (served / "go" / name).write_text("go")
            value = waited(name, timeout, prog)
        return value, usage

    def settled(prog, usage):
        """The host's memory once it has let go of a row's buffers (waited for, within a bound)."""
        try:
            e2e.wait_until(lambda: e2e.usage(prog.proc.pid)["rss_mib"] <= usage.before["rss_mib"] + KEPT_BOUND_MIB,
                           timeout=30, what="the host's memory back near its start", interval=0.2)
        except TimeoutError:
            pass
        usage.settle()
        print(f"# {usage}", flush=True)
        return usage.after

    with server:
        prog = start_host(host, served, ["race", "fifo", "body-in", "reply-out"])
        with prog:
            ready = waited("ready", 60, prog)
            t.equal("the page has the plan", ready, ["race", "fifo", "body-in", "reply-out"])

            flipper = subprocess.Popen(
                [sys.executable, "-c", FLIPPER,
                 json.dumps([[str(race / "link"), str(race / "inside"), str(outside / "secret")],
                             [str(race / "dirlink"), str(race / "insidedir"), str(outside / "dir")]])],
                stdout=subprocess.PIPE, text=True)
            t.equal("the flipper runs", flipper.stdout.readline().strip(), "flipping")
            result, usage = row(prog, "race", 600)
            flipper.send_signal(signal.SIGTERM)
            flips = int((flipper.communicate(timeout=30)[0] or "0").strip() or 0)
            settled(prog, usage)
            print(f"# race: {json.dumps(result)}; {flips} flips of each link", flush=True)
            seen = result.get("seen", {}) if isinstance(result, dict) else {}
            t.equal("20,000 reads and writes settled", result.get("calls") if isinstance(result, dict) else result,
                    20000)
            t.equal("no read returned anything but the inside files", (seen.get("other"), result.get("others")),
                    (0, []))
            t.check("reads of the inside files came through", seen.get("inside", 0) > 1000, f"got {seen}")
            t.check("writes went through while the link led inside", seen.get("wrote", 0) > 100, f"got {seen}")
            t.check("the links flipped all along", flips > 1000, f"{flips} flips")
            unexpected = {k: v for k, v in (result.get("refusals") or {}).items()
                          if not k.startswith("forbidden path: ")
                          and "Too many levels of symbolic links" not in k}
            t.equal("every refusal is the scope's, or a link that kept turning up", unexpected, {})
            t.equal("the outside folder's files and times are as they were", snapshot(outside), before_outside)
            t.check("the inside file holds what the page wrote or made",
                    (race / "inside").read_text().startswith("inside"), (race / "inside").read_text()[:80])
            litter = sorted(p.name for p in race.iterdir() if ".tmp-" in p.name)
            t.equal("no temporary is left beside the written files", litter, [])

            result, usage = row(prog, "fifo", 60)
            print(f"# {usage}", flush=True)
            t.equal("exists is answered while named pipes are read", result.get("exists"), {"ok": True})
            fifo_path = str(data / "fifo")
            t.equal("each read of a named pipe answers that it is no regular file", result.get("reads"),
                    [{"error": f"failed to read file at path: {fifo_path} with error: not a regular file"}] * 8)
            t.equal("a handle on the pipe reads at once: nothing, no writer", result.get("handle"), {"ok": 8})

            result, usage = row(prog, "body-in", 300)
            after = settled(prog, usage)
            t.equal("a 1 GiB raw body is written", result.get("ok") if isinstance(result, dict) else result, GIB)
            t.equal("the file holds the 1 GiB", (downloads / "in.bin").stat().st_size, GIB)
            t.check("host peak while a 1 GiB body comes in stays under 2.3 GB above its start",
                    usage.peak["rss_mib"] - usage.before["rss_mib"] < PEAK_BOUND_MIB, str(usage))
            t.check("the host gives the body's memory back", after and
                    after["rss_mib"] <= usage.before["rss_mib"] + KEPT_BOUND_MIB, str(usage))

            result, usage = row(prog, "reply-out", 300)
            after = settled(prog, usage)
            t.equal("a 1 GiB file is read back whole", result, {"length": GIB, "wrong": 0, "last": True})
            t.check("host peak while a 1 GiB reply goes out stays under 1.5 GiB above its start",
                    usage.peak["rss_mib"] - usage.before["rss_mib"] < REPLY_PEAK_BOUND_MIB, str(usage))
            t.check("the host gives the reply's memory back", after and
                    after["rss_mib"] <= usage.before["rss_mib"] + KEPT_BOUND_MIB, str(usage))
            (downloads / "in.bin").unlink()

            prog.signal()
            t.equal("SIGTERM ends the first host normally", prog.wait(60), 0)

        # A second host, ended while it writes a gigabyte over a file.
        old = bytes(range(256)) * (64 * MIB // 256)
        big = downloads / "big.bin"
        big.write_bytes(old)
        old_hash = hashlib.sha256(old).hexdigest()
        new_hash = pattern_gigabyte_sha256()
        server.seen.clear()
        prog = start_host(host, served, ["cut-write"])
        with prog:
            t.equal("the second page has the plan", waited("ready", 60, prog), ["cut-write"])
            with e2e.UsageRow(prog.proc.pid, "cut-write") as usage:
                (served / "go" / "cut-write").write_text("go")
                # The write is under way once its temporary has bytes in it.
                def writing():
                    return [p for p in downloads.iterdir() if p.name != "big.bin" and p.stat().st_size > 0]
                try:
                    e2e.wait_until(writing, timeout=120, what="the write's temporary beside big.bin", interval=0.005)
                    under_way = True
                except TimeoutError:
                    under_way = False
                signalled = time.monotonic()
                prog.signal()
                status = prog.wait(60)
                ended_after = time.monotonic() - signalled
            print(f"# {usage}; the host ended {ended_after:.2f} s after SIGTERM", flush=True)
            t.check("the write was under way when SIGTERM came", under_way)
            t.equal("SIGTERM during the write ends the host with status 0", status, 0)
        got = sha256_of(big)
        outcome = {old_hash: "old", new_hash: "new"}.get(got, f"neither: {big.stat().st_size} bytes")
        print(f"# after the cut write the file holds the {outcome} bytes", flush=True)
        t.check("the file holds its old bytes or the whole new ones", outcome in ("old", "new"), outcome)
        t.equal("nothing but the file is left in the folder", sorted(p.name for p in downloads.iterdir()), ["big.bin"])
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
