"""The update tests' shared fixture: an installed copy of the older test
variant in a temporary prefix (the project's own install step), the newer
variant's copy packed as the update, a loopback HTTPS update service whose
certificate the test's own authority signs, the fixture page's listener, and
the checks of an installed tree after an update.

The installed tree (cmake/FolianInstall.cmake, src/services/updater/layout.h):
<prefix>/lib/<identifier>/ is the app's home: <executable> -> current/<executable>,
current -> app-<tag>, the copy app-<tag>/ with the executable and the marker,
and the installation lock; the command's link in <prefix>/bin and the desktop
entry's Exec name <home>/<executable>.
"""

import base64
import hashlib
import json
import os
import shlex
import shutil
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

IDENTIFIER = "com.pagemoth.folian.update-e2e"
TITLE = "Pagemoth Folian"
EXE = "folian-update-e2e"  # the executable and the command of both variants (CMakeLists.txt)
OLD, NEW = "0.1.3816", "0.2.0"
UPDATE_PORT = e2e.fixed_port(31622)  # the variants' endpoint (host.json.in)
# The test verification key: its public half is the variants' "pubkey".
KEY_SEED = bytes(range(1, 33))
KEY_ID = bytes.fromhex("E2E0DA7E00000013")
MARKER = ".folian-bundle"


def signature(data):
    """The Base64 of a prehashed minisign signature file over data."""
    key = Ed25519PrivateKey.from_private_bytes(KEY_SEED)
    sig = key.sign(hashlib.blake2b(data, digest_size=64).digest())
    trusted = "timestamp:1767052800\tfile:update.tar.gz"
    global_sig = key.sign(sig + trusted.encode())
    text = ("untrusted comment: signature from the test key\n"
            + base64.b64encode(b"ED" + KEY_ID + sig).decode() + "\n"
            + "trusted comment: " + trusted + "\n"
            + base64.b64encode(global_sig).decode() + "\n")
    return base64.b64encode(text.encode()).decode()


def cmake_install(cmake, build, component, prefix):
    """The project's install step for one variant; None, or what it printed on failure."""
    shutil.rmtree(prefix, ignore_errors=True)
    run = subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix), "--component", component],
                         capture_output=True, text=True, timeout=120)
    return None if run.returncode == 0 else run.stdout + run.stderr


def pack(folder):
    """The update archive: a gzip-compressed tar of a copy's folder, as GNU tar
    writes it (sparse files as sparse members)."""
    run = subprocess.run(["tar", "--sparse", "-czf", "-", "-C", str(folder.parent), folder.name],
                         capture_output=True, timeout=120, check=True)
    return run.stdout


def entry_command(entry):
    """The desktop entry's Exec line, split, without its field code."""
    line = next(line for line in entry.read_text().splitlines() if line.startswith("Exec="))
    return [word for word in shlex.split(line[len("Exec="):]) if word != "%u"]


def home_shape(home):
    """The home's entries, each link with its target and every copy's tag as "*"."""
    def general(name):
        return "app-*" if name.startswith("app-") else name
    out = []
    for p in home.iterdir():
        out.append(general(p.name) + (" -> " + general(os.readlink(p)) if p.is_symlink() else ""))
    return sorted(out)


INSTALLED_SHAPE = sorted([".folian-install.lock", "app-*", "current -> app-*", f"{EXE} -> current/{EXE}"])


class UpdateService:
    """The update endpoint: HTTPS on loopback, files of a folder."""

    def __init__(self, root, cert, key):
        outer_root = Path(root)

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                target = outer_root / self.path.lstrip("/").split("?", 1)[0]
                if not target.is_file():
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = target.read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        self.server = ThreadingHTTPServer(("127.0.0.1", UPDATE_PORT), Handler)
        self.server.daemon_threads = True
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Journey:
    """The installed copy, the update service, the page's listener and the
    steps of a journey through them; every check goes to the Checker t."""

    def __init__(self, t, cmake, build, authority):
        self.t = t
        self.cmake, self.build = cmake, build
        self.tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
        self.prefix = self.tmp / "prefix"
        self.home = self.prefix / "lib" / IDENTIFIER
        self.installed = self.home / EXE
        self.link = self.prefix / "bin" / EXE
        self.entry = self.prefix / "share" / "applications" / f"{IDENTIFIER}.desktop"
        self.cache = Path(os.environ["XDG_CACHE_HOME"]) / IDENTIFIER
        self.config = Path(os.environ["XDG_CONFIG_HOME"]) / IDENTIFIER
        self.staged = self.cache / "pending-update.tar.gz"
        self.running = []
        self.listener = None
        self.service = None

        # The new version as the install step lays it out; its copy is the update.
        staging = self.tmp / "staging"
        failed = cmake_install(cmake, build, "folian_e2e_update_new", staging)
        if failed is not None:
            raise RuntimeError("the new variant did not install into a staging prefix:\n" + failed)
        self.new_copy = (staging / "lib" / IDENTIFIER / "current").resolve()
        self.new_bytes = (self.new_copy / EXE).read_bytes()
        self.archive = pack(self.new_copy)

        self.install_old()
        self.old_bytes = self.installed.read_bytes()
        self.laid_out_entry = self.entry.read_text()

        self.served = self.tmp / "served"
        self.served.mkdir(parents=True, exist_ok=True)
        self.serve(self.archive, NEW)
        self.listener_root = self.tmp / "listener"
        self.listener_root.mkdir(parents=True, exist_ok=True)
        cert, key = e2e.make_authority(authority, "update-e2e-ca")
        self.service = UpdateService(self.served, cert, key)
        self.listener = e2e.fixture_listener(here / "page" / "index.html", root=self.listener_root)
        if self.listener is None:
            raise RuntimeError("the page's listener could not start")

    # ---- the tree -----------------------------------------------------------

    def install_old(self):
        failed = cmake_install(self.cmake, self.build, "folian_e2e_update_old", self.prefix)
        if failed is not None:
            raise RuntimeError("the old variant did not install:\n" + failed)

    def make_earlier_layout(self):
        """The installed copy as the earlier layout had it: the copy's files
        directly in the home, a marker without a version, no links."""
        copy = (self.home / "current").resolve()
        for p in list(self.home.iterdir()):
            if p.is_symlink() or p.is_file():
                p.unlink()
        for p in copy.iterdir():
            os.rename(p, self.home / p.name)
        copy.rmdir()
        (self.home / MARKER).write_text(IDENTIFIER + "\n")

    def copy_version(self, path=None):
        data = (path or self.installed).read_bytes() if (path or self.installed).exists() else None
        return {self.old_bytes: OLD, self.new_bytes: NEW}.get(data, "missing" if data is None else "other")

    def whole(self, run, version):
        """After an update (or its refusal): the home has the installed layout, its
        copy records the version, and the command's link and the desktop entry
        (both unchanged) reach it."""
        t = self.t
        t.equal(f"{run}: the home has the installed layout", home_shape(self.home), INSTALLED_SHAPE)
        t.equal(f"{run}: nothing else beside the home", sorted(p.name for p in self.home.parent.iterdir()),
                [IDENTIFIER])
        marker = self.home / "current" / MARKER
        t.equal(f"{run}: the copy's marker records version {version}",
                marker.read_text() if marker.exists() else None, f"{IDENTIFIER}\nversion={version}\n")
        t.equal(f"{run}: the command's link is the installed one", os.readlink(self.link),
                f"../lib/{IDENTIFIER}/{EXE}")
        t.equal(f"{run}: the command's link reaches version {version}", self.copy_version(self.link), version)
        t.equal(f"{run}: the desktop entry is unchanged", self.entry.read_text(), self.laid_out_entry)
        t.equal(f"{run}: the desktop entry's executable is version {version}",
                self.copy_version(Path(entry_command(self.entry)[0])), version)

    # ---- the update service ---------------------------------------------------

    def serve(self, archive, version):
        (self.served / "update.tar.gz").write_bytes(archive)
        (self.served / "update-manifest.json").write_text(json.dumps({
            "version": version, "notes": "the second variant", "pub_date": "2026-12-30T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": f"https://127.0.0.1:{UPDATE_PORT}/update.tar.gz",
                                           "signature": signature(archive)}},
        }))

    # ---- hosts ------------------------------------------------------------------

    def start(self, plans, argv=None, env=None):
        """Starts the installed copy (its executable, or argv); plans: {version: (run name, steps)}."""
        (self.listener_root / "plan.json").write_text(
            json.dumps({v: {"run": run, "steps": steps} for v, (run, steps) in plans.items()}))
        prog = e2e.Program(argv or [str(self.installed)], env=env, capture_stderr=True)
        self.running.append(prog)
        return prog

    def waited(self, name, timeout=60):
        return self.listener.value_or_timeout(name, timeout)

    def press(self, *keys):
        e2e.focus(e2e.wait_window(TITLE, timeout=30))
        e2e.xdotool("key", "--clearmodifiers", "--delay", "60", *keys)

    def dismiss(self, title):
        """Waits for the message dialog of this title and presses Return in it."""
        window = e2e.wait_window(title, timeout=60)
        e2e.focus(window)
        e2e.key("Return")
        e2e.wait_until(lambda: title not in e2e.visible_windows().values(), timeout=20, what=f"{title} closed")
        return True

    def stage_from_page(self, run, env=None, version=NEW, steps=("check", "download")):
        """Starts the old copy, whose page checks and downloads; the staged archive is the served one."""
        prog = self.start({OLD: (run, list(steps))}, env=env)
        t = self.t
        t.equal(f"{run}: the installed copy is the old version", self.waited(f"{run}:loaded"), {"version": OLD})
        check = self.waited(f"{run}:check").get("ok") or {}
        t.equal(f"{run}: check offers version {version}", check.get("version"), version)
        t.equal(f"{run}: download_desktop_update stages", self.waited(f"{run}:download"), {"ok": None})
        served = (self.served / "update.tar.gz").read_bytes()
        t.check(f"{run}: the staged archive holds the served bytes",
                self.staged.is_file() and self.staged.read_bytes() == served)
        return prog

    def reports_version(self, run, want, argv=None):
        """Starts the installed copy (argv: through the link or the entry's Exec);
        its page answers with its version; it ends on SIGTERM."""
        prog = self.start({want: (run, [])}, argv)
        got = self.waited(f"{run}:loaded")
        self.t.equal(f"{run}: a host whose page answers, version {want}", got, {"version": want})
        prog.signal()
        self.t.equal(f"{run}: ends on SIGTERM", prog.wait(30), 0)
        return got.get("version") if isinstance(got, dict) else None

    def close(self):
        for prog in self.running:
            prog.kill_group()
        if self.listener is not None:
            self.listener.close()
        if self.service is not None:
            self.service.close()
