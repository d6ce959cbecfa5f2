"""End-to-end test of the host's lanes under Xvfb: work that waits on the
network, a child or a FIFO never holds up other work.

A variant of the real host (host.json.in) points its updater at a loopback
HTTPS service of this test, whose certificate the test's own authority signs,
with short bounds on a silent peer (a stall bound of 4 s); its capability
(capability.json) grants execute for `cat` of this run's gate FIFOs, and file
reads in the app's folder. The fixture page (page/index.html) runs each step
when this test puts its go-ahead on the listener.

The rows start after a first round of calls. Rows, each with the host's RSS, threads and descriptors before, at peak and
after (the threads of the blocking lane end once idle):
- stall: the service sends its headers and then nothing; the check fails with
  the stall text at the variant's bound, and file calls and an asset of the
  built-in scheme are answered meanwhile.
- crowd: 64 checks on a service that trickles a byte every 100 ms (slow but
  moving: never cut), 8 executes of `cat` on a FIFO nobody writes yet, 8 file
  reads of FIFOs: while all are in flight, fs|exists, a SQL load and select, a
  host command and an asset of the built-in scheme are answered. Then the
  service ends its manifests, the FIFOs get their writers, everything answers,
  and the threads and descriptors come back near where they started.
- leave: 16 stalled checks, 8 waiting children and 8 FIFO reads in flight,
  and SIGTERM: the host ends at once with status 0.

Usage (under run-under-xvfb.sh): test_lanes.py PATH/TO/folian_e2e_lanes_host AUTHORITY_DIR
"""

import errno
import json
import os
import shutil
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

IDENTIFIER = "com.pagemoth.folian.lanes-e2e"
UPDATE_PORT = e2e.fixed_port(31652)  # the variant's endpoint (host.json.in)
STALL_TEXT = (f"error sending request for url (https://127.0.0.1:{UPDATE_PORT}/update-manifest.json): "
              "the transfer stalled: less than 1 byte per second arrived for 4 seconds")
# An older release: each check that the service lets finish answers null.
MANIFEST = json.dumps({"version": "0.0.1", "url": "https://127.0.0.1/none.tar.gz", "signature": "c2ln"}).encode()
# Threads and descriptors that may stay after a row, far below the 80 of the
# work. The descriptors compared are those the work holds (sockets, pipes and
# the FIFOs); the web view opens files of its own (its memory monitor reads
# /proc and the cgroup's files) whenever it likes.
SLACK = 8


class UpdateService:
    """The update endpoint on loopback HTTPS. In "stall" mode it sends its
    headers and then nothing; in "trickle" mode a space (JSON white space)
    every 100 ms until released, then the manifest. `active` counts the
    requests being answered."""

    def __init__(self, cert, key):
        self.mode = "stall"
        self.release = threading.Event()
        self.gone = threading.Event()  # the test is over: every answer ends
        self.active = {"stall": 0, "trickle": 0}
        self.seen = 0
        self.cond = threading.Condition()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                mode = outer.mode
                with outer.cond:
                    outer.active[mode] += 1
                    outer.seen += 1
                    outer.cond.notify_all()
                try:
                    self.answer(mode)
                except OSError:
                    pass  # the host went away
                finally:
                    with outer.cond:
                        outer.active[mode] -= 1
                        outer.cond.notify_all()

            def answer(self, mode):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if mode == "stall":
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.flush()
                    outer.gone.wait()
                    return
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
                # The fixture's own pace: far more than the host's bound of
                # one byte per second.
                while not outer.release.wait(0.1) and not outer.gone.is_set():
                    self.wfile.write(b" ")
                    self.wfile.flush()
                self.wfile.write(MANIFEST)
                self.wfile.flush()
                self.close_connection = True

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        class Server(ThreadingHTTPServer):
            request_queue_size = 128  # 64 connections arrive at once

        self.server = Server(("127.0.0.1", UPDATE_PORT), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait(self, predicate, timeout, what):
        with self.cond:
            if not self.cond.wait_for(lambda: predicate(self), timeout):
                raise TimeoutError(f"no {what} within {timeout}s (active {self.active}, seen {self.seen})")
        return True

    def close(self):
        self.gone.set()
        self.server.shutdown()
        self.server.server_close()


def named_threads(pid, name):
    """Threads of the process with this name: the blocking lane's are
    "runtime-block"."""
    count = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if (task / "comm").read_text().strip() == name:
                count += 1
        except OSError:
            pass
    return count


def fifo_waiters(pid):
    """Threads of the process waiting in an open of a FIFO for its writer."""
    count = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if (task / "wchan").read_text().strip() == "wait_for_partner":
                count += 1
        except OSError:
            pass
    return count


class Writer(threading.Thread):
    """Gives each FIFO a writer once its reader has it open: writes the text
    and closes. Ends when all have had theirs or `stop` is set (a read that
    did not wait for a writer needs none)."""

    def __init__(self, paths, text, stop):
        super().__init__(daemon=True)
        self.left, self.text, self.stop = list(paths), text, stop

    def run(self):
        while self.left and not self.stop.is_set():
            for path in list(self.left):
                try:
                    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
                except OSError as e:
                    if e.errno == errno.ENXIO:  # no reader yet
                        continue
                    raise
                os.set_blocking(fd, True)
                os.write(fd, self.text)
                os.close(fd)
                self.left.remove(path)
            self.stop.wait(0.02)


def open_files(pid):
    """What each descriptor of the process refers to, by number."""
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out


def held(files):
    """How many of the descriptors are of the kinds the rows' work holds:
    connections, a child's pipes, FIFOs."""
    return sum(1 for target in files.values()
               if target.startswith(("socket:", "pipe:")) or "/gate-" in target or "/fifo-" in target)


def main():
    host, authority = sys.argv[1], Path(sys.argv[2])
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp")) / "lanes"
    t = e2e.Checker()

    appdata = Path(os.environ["XDG_DATA_HOME"]) / IDENTIFIER
    appdata.mkdir(parents=True, exist_ok=True)
    probe = appdata / "probe.txt"
    probe.write_text("probe\n")
    gates = [appdata / f"gate-{i}" for i in range(8)]
    fifos = [appdata / f"fifo-{i}" for i in range(8)]
    for path in gates + fifos:
        os.mkfifo(path)

    listener_root = tmp / "listener"
    listener_root.mkdir(parents=True, exist_ok=True)

    def go(step, value=None):
        (listener_root / f"go-{step}.json").write_text(json.dumps(value if value is not None else {}))

    # The updater checks only from an installed copy: the executable in a
    # folder with the bundle marker, as the install step lays it out.
    app_folder = tmp / "app"
    app_folder.mkdir(parents=True, exist_ok=True)
    installed = app_folder / Path(host).name
    shutil.copy2(host, installed)
    (app_folder / ".folian-bundle").write_text(IDENTIFIER + "\n")

    cert, key = e2e.make_authority(authority, "lanes-e2e-ca")
    service = UpdateService(cert, key)
    listener = e2e.fixture_listener(here / "page" / "index.html", root=listener_root)
    if listener is None:
        return 1
    prog = e2e.Program([str(installed)], capture_stderr=True)
    stop_writers = threading.Event()

    def waited(name, timeout=60):
        return listener.value_or_timeout(name, timeout)

    def settle(row, files_before, what):
        """Waits for the threads and descriptors to come back near the row's
        start (the blocking lane's idle threads end after their keep-alive);
        on a time-out names the descriptors that stayed."""
        before = row.before

        def near():
            now = row.settle()
            return (now and now["threads"] <= before["threads"] + SLACK and named_threads(pid, "runtime-block") == 0
                    and held(open_files(pid)) <= held(files_before) + SLACK)

        def stayed():
            now = open_files(pid)
            extra = sorted(v for k, v in now.items() if files_before.get(k) != v)
            return (f"{what} (now {row.after}, {named_threads(pid, 'runtime-block')} blocking-lane threads; "
                    f"descriptors that stayed: {extra})")
        return e2e.wait_until(near, timeout=90, what=stayed, interval=0.25)

    try:
        with listener, prog:
            go("plan", {"probe": str(probe), "gates": [str(p) for p in gates], "fifos": [str(p) for p in fifos]})
            pid = prog.proc.pid
            # A first round of calls, so that the rows start from a host that
            # has loaded its page and made its first threads.
            go("warm")
            t.equal("the page is up and answered", waited("warm"),
                    {"exists": {"ok": True}, "asset": {"status": 200, "text": "probe\n"}, "load": {"ok": "sqlite:lanes.db"}})

            # ---- a service that stalls after its headers ---------------------
            service.mode = "stall"
            files = open_files(pid)
            with e2e.UsageRow(pid, "stalled service") as stall_row:
                go("stall")
                t.run("the check reaches the service", lambda: service.wait(lambda s: s.seen >= 1, 60, "request"))
                go("stall-probe")
                during = waited("stall-during")
                t.equal("while the check stalls, fs|exists, fs|stat and a built-in asset are answered",
                        {k: during.get(k) for k in ("exists", "stat", "asset")},
                        {"exists": {"ok": True}, "stat": {"size": 6}, "asset": {"status": 200, "text": "probe\n"}})
                t.equal("the check was still in flight then", during.get("checkPending"), True)
                t.equal("the check fails with the stall text at the variant's bound", waited("stall-check"),
                        {"error": STALL_TEXT})
            t.run("after the stall the idle threads end and descriptors come back",
                  lambda: settle(stall_row, files, "threads back after the stall"))
            print(stall_row, flush=True)

            # ---- 64 checks, 8 executes, 8 FIFO reads in flight ---------------
            service.mode = "trickle"
            files = open_files(pid)
            with e2e.UsageRow(pid, "64 checks + 8 executes + 8 FIFO reads") as crowd_row:
                go("crowd")
                waited("crowd-sent")
                t.run("64 checks are being answered by the trickling service",
                      lambda: service.wait(lambda s: s.active["trickle"] >= 64, 60, "64 requests in flight"))
                t.run("8 children wait on their gates",
                      lambda: e2e.wait_until(lambda: len(e2e.descendants(pid, "cat")) >= 8, timeout=60,
                                             what=lambda: f"8 cat children (have {len(e2e.descendants(pid, 'cat'))})"))
                # The reads wait in their opens for a writer, or, where an open
                # of a FIFO does not wait, have answered already.
                t.run("the FIFO reads are in their opens or answered",
                      lambda: e2e.wait_until(lambda: fifo_waiters(pid) >= 8 or "reads-settled" in listener.reported(),
                                             timeout=60,
                                             what=lambda: f"8 threads in a FIFO open (have {fifo_waiters(pid)})"))
                reads_wait = "reads-settled" not in listener.reported()
                lane_threads = named_threads(pid, "runtime-block")
                go("crowd-probe")
                during = waited("crowd-during")
                t.equal("meanwhile fs|exists, SQL, a host command and a built-in asset are answered",
                        {k: during.get(k) for k in ("exists", "load", "select", "host", "asset")},
                        {"exists": {"ok": True}, "load": {"ok": "sqlite:lanes.db"}, "select": {"ok": [{"one": 1}]},
                         "host": {"error": "The resource id 4294967295 is invalid."},
                         "asset": {"status": 200, "text": "probe\n"}})
                t.equal("and every piece of waiting work was still in flight", during.get("pending"),
                        {"checks": 64, "executes": 8, "reads": 8 if reads_wait else 0})

                service.release.set()
                writers = [Writer(gates, b"open\n", stop_writers), Writer(fifos, b"fifo\n", stop_writers)]
                for w in writers:
                    w.start()
                done = waited("crowd-done", timeout=120)
                stop_writers.set()
                t.equal("the slow checks were never cut: each answers null", done.get("checks"), [{"ok": None}] * 64)
                t.equal("each execute answers its child's output",
                        [r.get("ok", r) for r in done.get("executes", [])],
                        [{"code": 0, "signal": None, "stdout": "open\n", "stderr": ""}] * 8)
                if reads_wait:
                    t.equal("each FIFO read answers what its writer wrote", done.get("reads"), [{"ok": "fifo\n"}] * 8)
                else:
                    print(f"note: the FIFO reads did not wait for a writer: {done.get('reads')}", flush=True)
            t.run("afterwards the idle threads end and descriptors come back",
                  lambda: settle(crowd_row, files, "threads and descriptors back after the crowd"))
            print(f"{crowd_row} | blocking lane at the probe: {lane_threads} threads", flush=True)
            waiting = 64 + 8 + (8 if reads_wait else 0)
            t.check(f"the blocking lane had grown to a thread for each of the {waiting} waiting calls",
                    lane_threads >= waiting, f"{lane_threads} threads")

            # ---- the exit with all of it in flight -------------------------
            service.mode = "stall"
            stalled_before = service.seen
            go("leave")
            waited("leave-sent")
            t.run("16 more checks stall, 8 children wait again",
                  lambda: service.wait(lambda s: s.seen >= stalled_before + 16, 60, "16 stalled requests")
                  and e2e.wait_until(lambda: len(e2e.descendants(pid, "cat")) >= 8, timeout=60, what="8 cat children"))
            prog.signal()
            t.equal("SIGTERM ends the host with all that in flight, status 0", prog.wait(20), 0)
            t.equal("nothing on standard error", prog.stderr_text(), "")
    finally:
        stop_writers.set()
        service.close()
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
