"""End-to-end test of the window-state keeper under a real window manager
(openbox): the host is started on a prepared ".window-state.json", the window
is driven as a user would (wmctrl asks the window manager, as a title-bar
button does) and the file the host writes at exit is read back.

Usage (under run-under-xvfb.sh --wm): test_window_state.py PATH/TO/folian_e2e_host
"""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

IDENTIFIER = "com.pagemoth.folian.e2e"
TITLE = "Pagemoth Folian"
STATE = Path(os.environ["XDG_DATA_HOME"]) / IDENTIFIER / ".window-state.json"


def entry(**values):
    base = {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": False,
            "visible": True, "decorated": True, "fullscreen": False}
    base.update(values)
    return base


def maximized(window_id):
    out = subprocess.run(["xprop", "-id", window_id, "_NET_WM_STATE"], capture_output=True, text=True, timeout=10)
    return "_NET_WM_STATE_MAXIMIZED_VERT" in out.stdout and "_NET_WM_STATE_MAXIMIZED_HORZ" in out.stdout


def inner_size(window_id):
    return e2e.window_geometry(window_id)[2:]


def run_once(host, saved, drive):
    """Starts the host on `saved`, lets `drive(window_id, prog)` act on its
    window, ends the host with SIGTERM (unless `drive` returns True: it ended
    the host itself) and returns (the exit status, the "main" entry it wrote)."""
    STATE.parent.mkdir(parents=True, exist_ok=True)
    STATE.write_text(json.dumps({"main": saved}))
    prog = e2e.Program([host])
    try:
        window_id = e2e.wait_window(TITLE, timeout=30)
        if drive(window_id, prog) is not True:
            prog.signal(signal.SIGTERM)
        status = prog.wait(timeout=30)
    finally:
        prog.kill_group()
    return status, json.loads(STATE.read_text()).get("main")


def main():
    host = sys.argv[1]
    t = e2e.Checker()

    # A window restored where it was, and left alone, comes back unchanged:
    # the moves and resizes the restore itself causes are not the user's.
    still = entry(width=700, height=500, x=200, y=150)

    def settle(window_id, prog=None):
        e2e.wait_until(lambda: inner_size(window_id) == (700, 500), timeout=20,
                       what=lambda: f"restored size (window is {e2e.window_geometry(window_id)})")

    status, got = run_once(host, still, settle)
    t.equal("untouched restore: exit status", status, 0)
    t.equal("untouched restore: the entry comes back as it was saved", got, still)

    # A window saved maximized opens maximized, and un-maximizing it returns
    # to the size it had before it was maximized, which the next run keeps.
    # The host is stopped while the window manager un-maximizes it and ended
    # as it resumes: the window's new state and size reach it together with
    # the signal, and what it saves must still be the window as it is.
    was_maximized = entry(width=800, height=600, x=0, y=0, prev_x=300, prev_y=200, maximized=True)
    seen = {}

    def unmaximize(window_id, prog):
        seen["maximized"] = e2e.wait_until(lambda: maximized(window_id), timeout=20, what="maximized window")
        prog.signal(signal.SIGSTOP)
        try:
            subprocess.run(["wmctrl", "-i", "-r", window_id, "-b", "remove,maximized_vert,maximized_horz"],
                           check=True, timeout=10)
            try:
                e2e.wait_until(lambda: not maximized(window_id) and inner_size(window_id) == (800, 600),
                               timeout=20,
                               what=lambda: f"the normal size (window is {e2e.window_geometry(window_id)})")
                seen["normal"] = True
            except TimeoutError as e:
                seen["normal"] = str(e)
            prog.signal(signal.SIGTERM)
        finally:
            prog.signal(signal.SIGCONT)
        return True

    status, got = run_once(host, was_maximized, unmaximize)
    t.equal("maximized restore: exit status", status, 0)
    t.check("maximized restore: the window opens maximized", seen.get("maximized") is True)
    t.equal("maximized restore: un-maximizing returns to the saved size", seen.get("normal"), True)
    got = got or {}
    t.equal("maximized restore: the saved size survives the run",
            (got.get("width"), got.get("height"), got.get("maximized")), (800, 600, False))

    # Maximized by the user and closed: the resize to the maximized size is
    # not the one to come back to. (prev_x/prev_y are not checked: openbox
    # reports a maximize as more than one move, the frame's border first.)
    def maximize_and_close(window_id, prog):
        settle(window_id)
        subprocess.run(["wmctrl", "-i", "-r", window_id, "-b", "add,maximized_vert,maximized_horz"], check=True,
                       timeout=10)
        e2e.wait_until(lambda: maximized(window_id), timeout=20, what="maximized window")
        subprocess.run(["wmctrl", "-i", "-c", window_id], check=True, timeout=10)
        return True

    status, got = run_once(host, still, maximize_and_close)
    got = got or {}
    t.equal("maximized and closed: exit status", status, 0)
    t.equal("maximized and closed: the size from before maximizing, maximized",
            (got.get("width"), got.get("height"), got.get("maximized")), (700, 500, True))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
