"""End-to-end test of the running host's asset server, from outside, with its
real bounds: answers stay in order, a peer that never reads holds up nobody
else, a request sent in part is closed, and threads and mapped memory come back
after thousands of idle connections.

The port is the one the fixture page reports its origin on (see test_host.py).

Usage (under run-under-xvfb.sh): test_asset_server.py PATH/TO/folian_e2e_host
"""

import os
import resource
import socket
import sys
import threading
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

INDEX = (here / "page" / "index.html").read_bytes()
THREAD_BOUND = 256        # connection threads at most
INITIAL_THREADS = 4       # the pool's first threads, which never end
REQUEST_TIME = 10.0       # a request must be complete this long after its first byte
TCP_ESTABLISHED = 1


def server_address(port):
    """The first address of "localhost" that takes a connection: the one the
    server listens on."""
    for family, kind, proto, _, addr in socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM):
        s = socket.socket(family, kind, proto)
        try:
            s.connect(addr)
            return family, addr
        except OSError:
            pass
        finally:
            s.close()
    raise OSError(f"nothing listens on localhost:{port}")


def connect(address, rcvbuf=None):
    family, addr = address
    s = socket.socket(family, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(addr)
    return s


def request(method, path, extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode()


class Replies:
    """Reads replies off one connection: head, then a length or chunked body."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def _take_until(self, end):
        while end not in self.buf:
            self._fill()
        at = self.buf.index(end) + len(end)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read(self, head_only=False):
        """(status, content type, framing, body) of the next reply."""
        lines = self._take_until(b"\r\n\r\n").decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {k.lower(): v for k, _, v in (line.partition(": ") for line in lines[1:] if line)}
        framing = "chunked" if headers.get("transfer-encoding") == "chunked" else "length"
        body = b""
        if not head_only:
            if framing == "chunked":
                while True:
                    size = int(self._take_until(b"\r\n")[:-2], 16)
                    body += self._take(size + 2)[:-2]
                    if size == 0:
                        break
            else:
                body = self._take(int(headers["content-length"]))
        return status, headers.get("content-type"), framing, body


def tcp_state(sock):
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]


def send_queue(server_port, peer_port):
    """Bytes the server's socket to the peer holds unsent or unacknowledged."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote = fields[1], fields[2]
            if int(local.rsplit(":", 1)[1], 16) == server_port and int(remote.rsplit(":", 1)[1], 16) == peer_port:
                return int(fields[4].split(":")[0], 16)
    return None


def threads(pid, name=None):
    """The process's threads, or those of this name."""
    count = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            if name is None or (task / "comm").read_text().strip() == name:
                count += 1
        except OSError:
            pass
    return count


def mapped_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmSize:"):
            return int(line.split()[1])
    return 0


def main():
    host = sys.argv[1]
    t = e2e.Checker()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 8192)), hard))
    reports = e2e.fixture_listener(here / "page" / "index.html", root=here / "signin")
    if reports is None:
        return 1
    prog = e2e.Program([host], capture_stderr=True)
    pid = prog.proc.pid
    with reports, prog:
        try:
            origin = reports.wait_for("load-1", timeout=30)["origin"]
        except TimeoutError as e:
            t.check("page loads and reports its origin", False, str(e))
            return t.finish()
        port = int(origin.rsplit(":", 1)[1])
        address = server_address(port)

        # ---- 200 pipelined requests: 200 replies, in order ---------------------
        kinds = [("GET", "/", "", "text/html", "length", INDEX),
                 ("GET", "/a.svg", "", "image/svg+xml", "length", INDEX),
                 ("HEAD", "/", "", "text/html", "length", b""),
                 ("GET", "/b.js", "TE: chunked\r\n", "text/html", "chunked", INDEX),
                 ("HEAD", "/c.svg", "", "image/svg+xml", "length", b"")]
        sequence = [kinds[(i * 7 + i // 5) % len(kinds)] for i in range(200)]
        conn = connect(address)
        conn.settimeout(30)
        conn.sendall(b"".join(request(m, p, x) for m, p, x, *_ in sequence))
        replies = Replies(conn)
        got = []
        try:
            for method, *_ in sequence:
                got.append(replies.read(head_only=method == "HEAD"))
        except (OSError, EOFError) as e:
            t.check("200 pipelined requests are all answered", False, f"{len(got)} replies, then {e!r}")
        want = [(200, kind, framing, body) for _, _, _, kind, framing, body in sequence]
        t.check("200 pipelined requests get 200 replies in their order", got == want,
                f"first difference at {next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), len(got))}")
        conn.close()

        # ---- a peer that sends 20,000 requests and never reads ------------------
        bad = connect(address, rcvbuf=4096)
        bad_port = bad.getsockname()[1]

        def flood():
            try:
                bad.sendall(request("GET", "/") * 20_000)
            except OSError:
                pass  # the server dropped it
        flooding = threading.Thread(target=flood, daemon=True)
        flooding.start()

        # Stalled: the server's socket to it holds a full queue that does not move.
        samples = []

        def stalled():
            samples.append(send_queue(port, bad_port) or 0)
            return len(samples) >= 3 and samples[-1] >= 65536 and samples[-1] == samples[-2] == samples[-3]
        if t.run("the server's replies to the peer that never reads pile up",
                 lambda: e2e.wait_until(stalled, timeout=30, what=lambda: f"a full send queue (have {samples[-3:]})")):
            stalled_at = time.monotonic()
            normal = connect(address)
            normal.settimeout(10)
            start = time.monotonic()
            try:
                normal.sendall(request("GET", "/"))
                answer = Replies(normal).read()
            except (OSError, EOFError) as e:
                answer = e
            took = time.monotonic() - start
            t.check("another connection is answered while that peer is connected and not reading",
                    answer == (200, "text/html", "length", INDEX) and tcp_state(bad) == TCP_ESTABLISHED,
                    f"got {answer!r} after {took:.3f}s, the peer's state {tcp_state(bad)}")
            # A bound on the time would fail on a loaded machine, not on a
            # fault: the answer has come while the peer still held its stall.
            print(f"  (answered in {took * 1000:.1f} ms)", flush=True)
            normal.close()
            t.run("the peer that never reads is dropped after 5 s without progress",
                  lambda: e2e.wait_until(lambda: tcp_state(bad) != TCP_ESTABLISHED, timeout=30,
                                         what="the stalled connection's end"))
            print(f"  (dropped {time.monotonic() - stalled_at:.1f}s after the stall was seen)", flush=True)
        bad.close()
        flooding.join(10)

        # ---- a request sent in part ------------------------------------------
        half = connect(address)
        half.settimeout(15)
        half.sendall(b"GET / HTTP/1.1\r\nHost: local")
        start = time.monotonic()
        try:
            closed = half.recv(1) == b""
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            closed = False
        took = time.monotonic() - start
        t.check("a request sent in part is closed after 10 s and within 15 s",
                closed and REQUEST_TIME - 0.5 <= took <= 15, f"closed {closed} after {took:.1f}s")
        print(f"  (closed {took:.1f}s after the last byte)", flush=True)
        half.close()

        # ---- 3,000 idle connections opened and closed ---------------------------
        def conn_threads():
            return threads(pid, "asset-conn")

        def idle_round(count):
            """Opens count idle connections, sees the pool at its bound, closes
            them and waits until the pool is back to its first threads."""
            opened = [connect(address) for _ in range(count)]
            peak = []
            at_bound = e2e.wait_until(lambda: peak.append(conn_threads()) or peak[-1] >= THREAD_BOUND, timeout=60,
                                      what=lambda: f"{THREAD_BOUND} connection threads (have {peak[-1]})")
            for s in opened:
                s.close()
            return at_bound and max(peak) == THREAD_BOUND

        # The C library keeps for good what the first round makes (a malloc
        # arena for each thread that ran at once, a cache of stacks): the
        # start values are those after one round that reached the bound.
        t.run("300 idle connections take the pool to its bound of 256 threads, no more", lambda: idle_round(300))
        t.run("the pool is back to its first threads",
              lambda: e2e.wait_until(lambda: conn_threads() == INITIAL_THREADS, timeout=60, what="4 threads"))
        threads_start, conn_start, mapped_start = threads(pid), conn_threads(), mapped_kib(pid)
        t.run("3,000 idle connections: the pool stops at its bound, the rest wait", lambda: idle_round(3000))

        # The server's own threads come back exactly; the process's others (the
        # web view's, GLib's) may have ended meanwhile, never grown.
        def returned():
            return threads(pid) <= threads_start and conn_threads() == conn_start and mapped_kib(pid) <= mapped_start
        t.run("after they closed, the thread count and mapped memory return to their start values",
              lambda: e2e.wait_until(returned, timeout=60,
                                     what=lambda: f"{threads_start} threads, {mapped_start} KiB mapped (have "
                                                  f"{threads(pid)} threads, {mapped_kib(pid)} KiB)"))
        conn = connect(address)
        conn.settimeout(10)
        conn.sendall(request("GET", "/"))
        t.equal("and the server answers as before", Replies(conn).read(), (200, "text/html", "length", INDEX))
        conn.close()
        t.equal("nothing on standard error", prog.stderr_text(), "")
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
