"""Helpers of the end-to-end tests: a report listener for fixture pages, a
program runner that reads JSON lines, X11 helpers (xdotool, screenshots) and a
small checker that prints the closing "N passed, N failed" line.

Run tests under tests/e2e/run-under-xvfb.sh, which provides the display and a
fresh home.
"""

import json
import os
import queue
import re
import signal
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path


# ---- the report listener -------------------------------------------------

class ReportServer:
    """A loopback HTTP listener. GET serves files of `root` (if given); a POST
    to /report records its JSON body, {"name": ..., "value": ...}. Every answer
    allows any origin, so a page of another origin (the host's own loopback
    server, a custom scheme) can report here too.

    The host reads no argument or variable, so a host variant's fixture page
    cannot be told where to report: such a variant reports to a fixed port of
    its own (pass it as `port`). Programs that take arguments can use port 0
    and hand the chosen port over.
    """

    def __init__(self, root=None, port=0, host="127.0.0.1"):
        self.root = Path(root) if root else None
        self.reports = queue.Queue()
        self.seen = {}
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _cors(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")

            def do_OPTIONS(self):
                self.send_response(204)
                self._cors()
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                try:
                    report = json.loads(body.decode("utf-8"))
                except ValueError:
                    report = {"name": "unparsable", "value": body.decode("utf-8", "replace")}
                outer.reports.put(report)
                self.send_response(204)
                self._cors()
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                outer.requests.append(self.path)
                path = self.path.split("?", 1)[0].split("#", 1)[0]
                target = None
                if outer.root is not None:
                    candidate = (outer.root / path.lstrip("/")).resolve()
                    if candidate.is_file() and outer.root.resolve() in candidate.parents:
                        target = candidate
                if target is None:
                    self.send_response(404)
                    self._cors()
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = target.read_bytes()
                kind = {"html": "text/html", "js": "text/javascript", "json": "application/json"}.get(
                    target.suffix.lstrip("."), "application/octet-stream")
                self.send_response(200)
                self._cors()
                self.send_header("Content-Type", kind + ("; charset=utf-8" if kind.startswith("text") else ""))
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def wait_for(self, name, timeout=20.0):
        """The value of the first report with this name (reports of other
        names that arrive meanwhile are kept for later)."""
        deadline = time.monotonic() + timeout
        while name not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no report {name!r} within {timeout}s (have {sorted(self.seen)})")
            try:
                report = self.reports.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.setdefault(report.get("name"), report.get("value"))
        return self.seen[name]

    def value_or_timeout(self, name, timeout=20.0):
        """wait_for's value, or {"timeout": why} in its place: the checks that
        need the report fail, not the whole run."""
        try:
            return self.wait_for(name, timeout=timeout)
        except TimeoutError as e:
            return {"timeout": str(e)}

    def value_or_end(self, name, prog, timeout=60.0):
        """wait_for's value, or why it did not come in its place: {"timeout":
        why}, or {"host ended": status, "stderr": the end of it} as soon as
        prog (a Program) has ended, not after the whole bound."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.wait_for(name, timeout=1)
            except TimeoutError as e:
                if prog.proc.poll() is not None:
                    return {"host ended": prog.proc.poll(), "stderr": prog.stderr_text()[-2000:]}
                if time.monotonic() > deadline:
                    return {"timeout": str(e)}

    def reported(self):
        """The names reported so far, without waiting."""
        while True:
            try:
                report = self.reports.get_nowait()
            except queue.Empty:
                break
            self.seen.setdefault(report.get("name"), report.get("value"))
        return set(self.seen)

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def fixed_port(port):
    """A port a fixture fixes, checked to lie below the system's range of
    ports for outgoing connections: a port in that range can be held by any
    program's connection (one of an earlier test, still closing), and the
    listener's bind would then fail now and then."""
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        return port
    if low <= port <= high:
        raise ValueError(f"fixed port {port} lies in the range of outgoing ports ({low}-{high})")
    return port


def fixed_report_port(fixture):
    """The port a host variant's fixture page reports to, as that page (or
    script) fixes it: `const REPORT_PORT = N;` or `var REPORT_PORT = N;`."""
    return fixed_port(int(re.search(r"\b(?:const|var) REPORT_PORT = (\d+);", Path(fixture).read_text()).group(1)))


def make_authority(folder, name):
    """A certificate authority named name (folder/ca.pem, the file a variant's
    updater trusts) and a server certificate for 127.0.0.1 that it signs:
    (certificate, key) of the server."""
    folder.mkdir(parents=True, exist_ok=True)
    script = (
        "set -e;"
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf;"
        f"openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN={name}"
        " 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf 2>/dev/null")
    subprocess.run(["sh", "-c", script], cwd=folder, check=True)
    return folder / "server.pem", folder / "server.key"


def fixture_listener(fixture, root=None):
    """The listener on the fixture's fixed report port, or None (with the
    failure printed) when another program holds that port."""
    port = fixed_report_port(fixture)
    try:
        return ReportServer(root=root, port=port)
    except OSError as e:
        print(f"FAIL the fixture page's report port {port} is taken: {e}", flush=True)
        return None


# ---- what a process holds --------------------------------------------------

def usage(pid):
    """{"rss_mib", "threads", "fds"} of a live process, read from /proc."""
    rss_kib = 0
    threads = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss_kib = int(line.split()[1])
        elif line.startswith("Threads:"):
            threads = int(line.split()[1])
    return {"rss_mib": rss_kib // 1024, "threads": threads, "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def descendants(pid, comm=None):
    """The process ids below pid (of this command name, if given): the web
    process of a host is one, "WebKitWebProces" as the kernel shortens it."""
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(parent, []).append((int(entry.name), name))
    found, todo = [], [pid]
    while todo:
        for child, name in children.get(todo.pop(), []):
            todo.append(child)
            if comm is None or name == comm:
                found.append(child)
    return found


class UsageRow:
    """Before, peak and after of one process's usage across a piece of work:
    `with UsageRow(pid, "label") as row: ...`, then `row.settle()` reads
    "after" (it can be called again, later), and `str(row)` is a table line.
    The peak is sampled by a thread every 20 ms while the block runs; it is a
    reading for the table, and any bound checked on it is one of gigabytes
    against megabytes, not of timing."""

    def __init__(self, pid, label):
        self.pid, self.label = pid, label
        self.before = usage(pid)
        self.peak = dict(self.before)
        self.after = None
        self._stop = threading.Event()
        self._thread = None

    def _sample(self):
        while not self._stop.wait(0.02):
            try:
                now = usage(self.pid)
            except OSError:
                return
            for k, v in now.items():
                self.peak[k] = max(self.peak[k], v)

    def __enter__(self):
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.settle()

    def settle(self):
        try:
            self.after = usage(self.pid)
        except OSError:
            self.after = None
        return self.after

    def __str__(self):
        def cell(u):
            return "-" if u is None else f"{u['rss_mib']} MiB {u['threads']} thr {u['fds']} fd"
        return f"{self.label}: before {cell(self.before)} | peak {cell(self.peak)} | after {cell(self.after)}"


# ---- the program under test ----------------------------------------------

class Program:
    """Runs a program in its own process group, reads its standard output line
    by line and parses JSON lines as events. With capture_stderr its standard
    error is collected too (see stderr_text) instead of passed through."""

    def __init__(self, argv, env=None, capture_stderr=False):
        self.events = []
        self.lines = []
        self._stderr = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if capture_stderr else None,
                                     stdin=subprocess.DEVNULL, env=env, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err_reader = None
        if capture_stderr:
            self._err_reader = threading.Thread(target=self._read_stderr, daemon=True)
            self._err_reader.start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._stderr.append(raw)

    def stderr_text(self):
        """What the program (and the helpers that inherited its standard
        error) wrote there so far."""
        with self._cond:
            return b"".join(self._stderr).decode("utf-8", "replace")

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                try:
                    self.events.append(json.loads(line))
                except ValueError:
                    pass
                self._cond.notify_all()

    def wait_event(self, predicate, timeout=20.0, what="event"):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events:
                    if predicate(e):
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise TimeoutError(f"no {what} within {timeout}s")
                self._cond.wait(min(left, 0.2))

    def matching(self, predicate):
        with self._cond:
            return [e for e in self.events if predicate(e)]

    def signal(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def wait(self, timeout=15.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill_group(self):
        """Ends the program and every process it started that is still in its
        process group (WebKit's helpers may outlive it for a moment)."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill_group()


# ---- X11 helpers ----------------------------------------------------------

def xdotool(*args, timeout=20.0):
    out = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)
    if out.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(args)} failed: {out.stderr.strip()}")
    return out.stdout.strip()


def wait_window(title, timeout=30.0):
    """The X window id of the first visible window whose name is exactly `title`."""
    deadline = time.monotonic() + timeout
    pattern = "^" + "".join("\\" + c if not c.isalnum() and c != " " else c for c in title) + "$"
    while time.monotonic() < deadline:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], capture_output=True,
                             text=True, timeout=10)
        ids = out.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.1)
    raise TimeoutError(f"no window named {title!r} within {timeout}s")


def visible_windows():
    """{window id: name} of every visible window that has a name."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True, text=True,
                         timeout=10)
    windows = {}
    for wid in out.stdout.split():
        got = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, text=True, timeout=10)
        if got.returncode == 0:
            windows[wid] = got.stdout.rstrip("\n")
    return windows


def wait_until(predicate, timeout=10.0, what="condition", interval=0.1):
    """The first true value of predicate() within the time, else TimeoutError.
    `what` names the awaited state; a callable is asked only on time-out, so it
    can describe what was there instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"no {what() if callable(what) else what} within {timeout}s")
        time.sleep(interval)


def window_name(window_id):
    return xdotool("getwindowname", window_id)


def window_geometry(window_id):
    """(x, y, width, height) of the window as X reports it."""
    out = xdotool("getwindowgeometry", "--shell", window_id)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def focus(window_id):
    """Gives the window the keyboard focus (with or without a window manager)."""
    try:
        xdotool("windowactivate", "--sync", window_id, timeout=5)
    except (RuntimeError, subprocess.TimeoutExpired):
        xdotool("windowfocus", "--sync", window_id, timeout=5)


def key(*keys):
    """Sends key strokes to the focused window through XTEST, as a user would."""
    xdotool("key", "--clearmodifiers", *keys)


def screenshot(path):
    """The whole screen as a PPM file (parsed by drawn_pixels)."""
    subprocess.run(["import", "-window", "root", "-depth", "8", str(path)], check=True, timeout=30, capture_output=True)
    if os.environ.get("FOLIAN_E2E_KEEP_SHOT"):
        subprocess.run(["convert", str(path), os.environ["FOLIAN_E2E_KEEP_SHOT"]], check=False)
    return Path(path)


def read_ppm(path):
    """(width, height, bytes) of a binary PPM written by `import`."""
    data = Path(path).read_bytes()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit binary PPM")
    return int(fields[1]), int(fields[2]), data[at:]


def count_pixels(path, rgb, tolerance=8):
    """How many pixels of the screenshot are within `tolerance` of the colour."""
    _, _, pixels = read_ppm(path)
    r0, g0, b0 = rgb
    count = 0
    for i in range(0, len(pixels) - 2, 3):
        if abs(pixels[i] - r0) <= tolerance and abs(pixels[i + 1] - g0) <= tolerance and \
                abs(pixels[i + 2] - b0) <= tolerance:
            count += 1
    return count


def drawn_pixels(path):
    """How many pixels differ from the top-left pixel: zero for an empty screen."""
    _, _, pixels = read_ppm(path)
    first = pixels[0:3]
    return sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i:i + 3] != first)


# ---- checks ---------------------------------------------------------------

class Checker:
    """Collects named checks; `finish` prints the closing line and returns the
    exit status."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {name}", flush=True)
        else:
            self.failed += 1
            print(f"FAIL {name} {detail}", flush=True)
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, f"got {got!r}, want {want!r}")

    def run(self, name, fn):
        """Runs fn() as one check; an exception fails it."""
        try:
            result = fn()
        except Exception as e:  # noqa: BLE001 - any failure is the check's failure
            return self.check(name, False, f"{type(e).__name__}: {e}")
        return self.check(name, result is not False, f"returned {result!r}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1
