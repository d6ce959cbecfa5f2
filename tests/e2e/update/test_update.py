"""End-to-end test of the update journey on an installed copy, under Xvfb.

The older test variant is installed into a temporary prefix by the project's
own install step (`cmake --install --component`): <prefix>/lib/<identifier>/
holding the executable and the installed-bundle marker, the command's link in
<prefix>/bin, the desktop entry and the icons. The newer variant is installed
the same way into a staging prefix, and its app folder packed is the update: a
loopback HTTPS server, whose certificate the test's own authority signs, serves
the manifest and that archive, signed. The fixture page (page/index.html)
fetches its plan from this test's listener, runs the steps (check, download,
overwrite, install) and reports each outcome.

Rows: staging from the page, then quitting with Ctrl+Q and with SIGTERM
installs; the install command relaunches the new version; the menu's Check for
Updates through its dialogs, and its "no update" path; an archive overwritten
through the page's file service is refused at exit. After each, the installed
tree is whole: the same paths as installed, the marker in the app folder, and
the command's link and the desktop entry (which name the app folder's path,
not the folder itself) reach the copy that is now there; the copy is started
through them too.

Usage (under run-under-xvfb.sh): test_update.py CMAKE BUILD_DIR AUTHORITY_DIR
"""

import base64
import hashlib
import io
import json
import os
import shlex
import shutil
import ssl
import subprocess
import sys
import tarfile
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
REFUSED = "failed to install pending update: the staged update archive changed after it was verified"


def make_authority(folder):
    """A certificate authority (ca.pem, the path the variants trust) and a
    server certificate for 127.0.0.1 signed by it."""
    folder.mkdir(parents=True, exist_ok=True)
    script = (
        "set -e;"
        "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf;"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=update-e2e-ca"
        " 2>/dev/null;"
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile ext.cnf 2>/dev/null")
    subprocess.run(["sh", "-c", script], cwd=folder, check=True)
    return folder / "server.pem", folder / "server.key"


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


def install(cmake, build, component, prefix):
    """The project's install step for one variant; None, or what it printed on failure."""
    shutil.rmtree(prefix, ignore_errors=True)
    run = subprocess.run([cmake, "--install", str(build), "--prefix", str(prefix), "--component", component],
                         capture_output=True, text=True, timeout=120)
    return None if run.returncode == 0 else run.stdout + run.stderr


def tree(root):
    """Every path under root, sorted; a symbolic link as "path -> target"."""
    out = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = Path(folder) / name
            out.append(str(path.relative_to(root)) + (" -> " + os.readlink(path) if path.is_symlink() else ""))
    return sorted(out)


def pack(app_folder):
    """The update archive: a gzip-compressed tar of the installed app folder."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        tar.add(str(app_folder), arcname=app_folder.name)
    return out.getvalue()


def entry_command(entry):
    """The desktop entry's Exec line, split, without its field code."""
    line = next(line for line in entry.read_text().splitlines() if line.startswith("Exec="))
    return [word for word in shlex.split(line[len("Exec="):]) if word != "%u"]


def bundle_archive(executable_bytes):
    """A gzip-compressed tar of a bundle: the top folder, the executable and the marker."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        def add(name, data=None, mode=0o644):
            info = tarfile.TarInfo(name)
            info.mtime = 1767052800
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                info.mode = mode
                tar.addfile(info, io.BytesIO(data))
        add("Folian/")
        add(f"Folian/{EXE}", executable_bytes, 0o755)
        add("Folian/.folian-bundle", (IDENTIFIER + "\n").encode())
    return out.getvalue()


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


def main():
    cmake, build, authority = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
    t = e2e.Checker()

    prefix = tmp / "prefix"
    app_folder = prefix / "lib" / IDENTIFIER
    installed = app_folder / EXE
    marker = app_folder / ".folian-bundle"
    link = prefix / "bin" / EXE
    entry = prefix / "share" / "applications" / f"{IDENTIFIER}.desktop"
    staged = Path(os.environ["XDG_CACHE_HOME"]) / IDENTIFIER / "pending-update.tar.gz"

    # The new version as the install step lays it out; its app folder is the update.
    staging = tmp / "staging"
    failed = install(cmake, build, "folian_e2e_update_new", staging)
    if not t.equal("the new variant installs into a staging prefix", failed, None):
        return t.finish()
    new_folder = staging / "lib" / IDENTIFIER
    t.equal("the staged app folder holds the executable and the marker", sorted(p.name for p in new_folder.iterdir()),
            sorted([EXE, ".folian-bundle"]))
    new_bytes = (new_folder / EXE).read_bytes()
    archive = pack(new_folder)

    laid_out = []  # the installed tree, as the install step left it
    entry_text = ""

    def install_old():
        nonlocal laid_out, entry_text
        failed = install(cmake, build, "folian_e2e_update_old", prefix)
        if failed is not None:
            raise RuntimeError("the old variant did not install:\n" + failed)
        laid_out, entry_text = tree(prefix), entry.read_text()

    def installed_copy(path=installed):
        if not path.exists():
            return "missing"
        data = path.read_bytes()
        return {old_bytes: OLD, new_bytes: NEW}.get(data, "other")

    install_old()
    old_bytes = installed.read_bytes()
    t.equal("the installed app folder holds the executable and the marker",
            sorted(p.name for p in app_folder.iterdir()), sorted([EXE, ".folian-bundle"]))
    t.equal("the command links to the executable", os.readlink(link), f"../lib/{IDENTIFIER}/{EXE}")
    t.equal("the desktop entry starts the installed executable", entry_command(entry), [str(installed)])
    t.check("the old and new variants differ", old_bytes != new_bytes)

    def whole(run, version):
        """After an update (or its refusal): the installed tree is the one the install step laid out."""
        t.equal(f"{run}: the installed tree has the installed paths and links", tree(prefix), laid_out)
        t.equal(f"{run}: the marker names the identifier", marker.read_text() if marker.exists() else None,
                IDENTIFIER + "\n")
        t.check(f"{run}: the command's link resolves to the installed executable",
                link.resolve() == installed.resolve() and os.access(link, os.X_OK))
        t.equal(f"{run}: the command's link reaches version {version}", installed_copy(link), version)
        t.equal(f"{run}: the desktop entry is unchanged", entry.read_text(), entry_text)
        t.equal(f"{run}: the desktop entry's executable is version {version}",
                installed_copy(Path(entry_command(entry)[0])), version)

    # The update service's files and the page's listener with the plan.
    served = tmp / "served"
    served.mkdir(parents=True, exist_ok=True)
    (served / "update.tar.gz").write_bytes(archive)
    (served / "update-manifest.json").write_text(json.dumps({
        "version": NEW, "notes": "the second variant", "pub_date": "2026-12-30T00:00:00Z",
        "platforms": {"linux-x86_64": {"url": f"https://127.0.0.1:{UPDATE_PORT}/update.tar.gz",
                                       "signature": signature(archive)}},
    }))
    listener_root = tmp / "listener"
    listener_root.mkdir(parents=True, exist_ok=True)
    (listener_root / "unsigned.tar.gz").write_bytes(bundle_archive(b"#!/bin/sh\necho the page's own\n"))

    cert, key = make_authority(authority)
    service = UpdateService(served, cert, key)
    listener = e2e.fixture_listener(here / "page" / "index.html", root=listener_root)
    if listener is None:
        return 1

    running = []

    def start(plans, argv=None):
        """Starts the installed copy (its executable, or argv); plans: {version: (run name, steps)}."""
        (listener_root / "plan.json").write_text(
            json.dumps({v: {"run": run, "steps": steps} for v, (run, steps) in plans.items()}))
        prog = e2e.Program(argv or [str(installed)], capture_stderr=True)
        running.append(prog)
        return prog

    def waited(name, timeout=60):
        return listener.value_or_timeout(name, timeout)

    def press(*keys):
        e2e.focus(e2e.wait_window(TITLE, timeout=30))
        e2e.xdotool("key", "--clearmodifiers", "--delay", "60", *keys)

    def dismiss(title):
        """Waits for the message dialog of this title and presses Return in it."""
        window = e2e.wait_window(title, timeout=60)
        e2e.focus(window)
        e2e.key("Return")
        e2e.wait_until(lambda: title not in e2e.visible_windows().values(), timeout=20, what=f"{title} closed")
        return True

    def stage_from_page(run):
        prog = start({OLD: (run, ["check", "download"])})
        t.equal(f"{run}: the installed copy is the old version", waited(f"{run}:loaded"), {"version": OLD})
        check = waited(f"{run}:check").get("ok") or {}
        t.equal(f"{run}: check answers the metadata",
                {k: check.get(k) for k in ("currentVersion", "version", "date", "body")},
                {"currentVersion": OLD, "version": NEW, "date": "2026-12-30T00:00:00Z", "body": "the second variant"})
        t.equal(f"{run}: download_desktop_update stages", waited(f"{run}:download"), {"ok": None})
        t.check(f"{run}: the staged archive holds the served bytes", staged.exists() and staged.read_bytes() == archive)
        return prog

    def reports_version(run, want, argv=None):
        prog = start({want: (run, [])}, argv)
        t.equal(f"{run}: the installed copy reports version {want}", waited(f"{run}:loaded"), {"version": want})
        prog.signal()
        t.equal(f"{run}: ends on SIGTERM", prog.wait(30), 0)

    try:
        # ---- from the page: stage, then quit with Ctrl+Q ----------------------
        install_old()
        prog = stage_from_page("ctrl-q")
        press("ctrl+q")
        t.equal("ctrl-q: the host exits", prog.wait(60), 0)
        t.equal("ctrl-q: nothing on standard error", prog.stderr_text(), "")
        t.equal("ctrl-q: the exit installed the new version", installed_copy(), NEW)
        t.check("ctrl-q: the staged archive is gone", not staged.exists())
        t.equal("ctrl-q: nothing left beside the app folder", sorted(p.name for p in app_folder.parent.iterdir()),
                [IDENTIFIER])
        whole("ctrl-q", NEW)
        reports_version("ctrl-q-after", NEW, [str(link)])

        # ---- the same with SIGTERM ---------------------------------------------
        install_old()
        prog = stage_from_page("sigterm")
        prog.signal()
        t.equal("sigterm: the host exits", prog.wait(60), 0)
        t.equal("sigterm: the exit installed the new version", installed_copy(), NEW)
        whole("sigterm", NEW)
        reports_version("sigterm-after", NEW, entry_command(entry))

        # ---- install_desktop_update_and_relaunch ---------------------------------
        # The plan is chosen by the page's version: the relaunched host runs its own.
        install_old()
        prog = start({OLD: ("relaunch", ["check", "download", "install"]), NEW: ("relaunched", ["check"])})
        t.equal("relaunch: staged", waited("relaunch:download"), {"ok": None})
        t.equal("relaunch: the first host exits", prog.wait(60), 0)
        t.equal("relaunch: the command installed the new version", installed_copy(), NEW)
        whole("relaunch", NEW)
        t.equal("relaunch: the relaunched host is the new version", waited("relaunched:loaded"), {"version": NEW})
        t.equal("relaunch: its page answers: no newer update", waited("relaunched:check"), {"ok": None})

        def relaunched_stderr():
            """Where the relaunched host's standard error goes: the host of the
            installed executable in the first host's process group."""
            for entry in Path("/proc").iterdir():
                try:
                    if (entry.name.isdigit() and os.getpgid(int(entry.name)) == prog.proc.pid
                            and os.readlink(entry / "exe") == os.path.realpath(installed)):
                        return os.readlink(entry / "fd" / "2")
                except OSError:
                    continue
            return None
        # Its messages (a failed install at its exit among them) reach the
        # stream the first host wrote to.
        t.equal("relaunch: the relaunched host writes to the first one's standard error", relaunched_stderr(),
                os.readlink(f"/proc/self/fd/{prog.proc.stderr.fileno()}"))
        press("ctrl+q")

        def group_gone():
            # The relaunched host is no child of this test, but stays in the first one's process group.
            try:
                os.killpg(prog.proc.pid, 0)
            except ProcessLookupError:
                return True
            return False
        t.run("relaunch: the relaunched host quits",
              lambda: e2e.wait_until(group_gone, timeout=60, what="the relaunched host's end"))

        # ---- an archive overwritten through the page's file service ------------------
        install_old()
        prog = start({OLD: ("overwrite", ["check", "download", "overwrite"])})
        t.equal("overwrite: staged", waited("overwrite:download"), {"ok": None})
        t.equal("overwrite: the page's file service writes the cache folder", waited("overwrite:overwrite"),
                {"ok": None})
        t.check("overwrite: the staged file now holds the page's bytes",
                staged.exists() and staged.read_bytes() != archive)
        press("ctrl+q")
        t.equal("overwrite: the host exits", prog.wait(60), 0)
        t.equal("overwrite: one line on standard error", prog.stderr_text(), REFUSED + "\n")
        t.equal("overwrite: the old copy stays", installed_copy(), OLD)
        t.check("overwrite: the staged file is gone", not staged.exists())
        whole("overwrite", OLD)
        reports_version("overwrite-after", OLD)

        # ---- the menu's Check for Updates, by keyboard ---------------------------
        # F10 opens the application menu; its item 1 (after About) is the check.
        install_old()
        prog = start({OLD: ("menu", [])})
        t.equal("menu: old version", waited("menu:loaded"), {"version": OLD})
        press("F10", "Down", "Down", "Return")
        t.run("menu: Download Complete, then dismissed", lambda: dismiss("Download Complete"))
        t.run("menu: Update Available dismissed", lambda: dismiss("Update Available"))
        t.check("menu: staged", staged.exists() and staged.read_bytes() == archive)
        press("ctrl+q")
        t.equal("menu: the host exits", prog.wait(60), 0)
        t.equal("menu: the exit installed the new version", installed_copy(), NEW)
        whole("menu", NEW)

        prog = start({NEW: ("menu-none", [])})
        t.equal("menu-none: new version", waited("menu-none:loaded"), {"version": NEW})
        press("F10", "Down", "Down", "Return")
        t.run("menu-none: the no-update dialog, dismissed", lambda: dismiss("Update"))
        t.check("menu-none: nothing staged", not staged.exists())
        press("ctrl+q")
        t.equal("menu-none: the host exits", prog.wait(60), 0)
        t.equal("menu-none: the new version stays", installed_copy(), NEW)
    finally:
        for prog in running:
            prog.kill_group()
        listener.close()
        service.close()
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
