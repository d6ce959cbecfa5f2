"""End-to-end test of the real host (a test variant of it) under Xvfb: the main
window and its page, the stale update archive, the new-window policy, the
command bridge (version, refusals, SQL, events), a second launch by a deep link,
the menu bar and its items, driven through keys as a user would.

The fixture page (page/index.html) reports what it sees to this test's
listener on the port fixed in that page; the listener also serves the
stand-in sign-in page (signin/). The opener stub appends the addresses it is
given to a file.

Usage (under run-under-xvfb.sh): test_host.py PATH/TO/folian_e2e_host
"""

import json
import os
import re
import socket
import sqlite3
import sys
import time
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

IDENTIFIER = "com.pagemoth.folian.e2e"
TITLE = "Pagemoth Folian"
SIGN_IN_HOST = "sso.e2e.localhost"
PAGE_COLOUR = (32, 160, 96)
GETTING_STARTED = "https://help.pagemoth.io/p/bf87944f-b0fe-4f08-a461-f75ab8aded6a/"
FAQ = "https://help.pagemoth.io/p/f8c0f71c-fe5f-4025-af57-f9f65c53fed7/"
DEEP_LINK = "mothpage://open/x"
DISPLAY_LESS_LINK = "mothpage://open/without-display"
SOCKET_PATH = "/tmp/" + IDENTIFIER.replace("-", "_").replace(".", "_") + "_si.sock"
# What the page's first script finds: the presence flag defined fixed and
# hidden, the bridge an own property with invoke already in place.
AT_FIRST_SCRIPT = {"flag": {"value": True, "writable": False, "enumerable": False, "configurable": False},
                   "bridgeOwn": True, "invoke": "function"}


def expected_user_agent():
    """VERSION_ID of os-release as major.minor.patch, missing parts 0."""
    version = "Unknown"
    try:
        text = Path("/etc/os-release").read_text()
    except OSError:
        text = ""
    m = re.search(r"^VERSION_ID=[\"']?([0-9][0-9.]*)", text, re.M)
    if m:
        parts = [int(p) for p in m.group(1).split(".") if p][:3]
        version = ".".join(str(p) for p in parts + [0] * (3 - len(parts)))
    return f"FolianDesktop/0.1.3816 linux {version} linux_x86_64"


def opener_calls(log):
    try:
        return log.read_text().splitlines()
    except FileNotFoundError:
        return []


def deep_link_schemes(config):
    """The schemes of a configuration's "deep-link" settings."""
    return json.loads(Path(config).read_text())["plugins"]["deep-link"]["desktop"]["schemes"]


def database_rows(path):
    """The notes rows as another reader of the file sees them."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT title, body, weight FROM notes ORDER BY id").fetchall()


def main():
    host = sys.argv[1]
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
    t = e2e.Checker()

    cache = Path(os.environ["XDG_CACHE_HOME"]) / IDENTIFIER
    cache.mkdir(parents=True, exist_ok=True)
    stale = cache / "pending-update.tar.gz"
    stale.write_bytes(b"\x1f\x8b left by an earlier run")

    opener_log = tmp / "opener.log"
    env = dict(os.environ, FOLIAN_E2E_OPENER_LOG=str(opener_log))
    server = e2e.fixture_listener(here / "page" / "index.html", root=here / "signin")
    if server is None:
        return 1
    sign_in_origin = f"http://{SIGN_IN_HOST}:{server.port}"
    prog = e2e.Program([host], env=env, capture_stderr=True)

    waited = server.value_or_timeout
    with server, prog:
        # ---- start-up: one main window on the loopback page -----------------
        main_id = None
        if t.run("main window appears", lambda: e2e.wait_window(TITLE, timeout=30)):
            main_id = e2e.wait_window(TITLE, timeout=1)
        try:
            first = server.wait_for("load-1", timeout=30)
        except TimeoutError as e:
            t.check("page loads and reports", False, str(e))
            return t.finish()
        origin = first["origin"]
        t.check("page loads from http://localhost:<port>/",
                re.fullmatch(r"http://localhost:\d+", origin) is not None and first["href"] == origin + "/",
                f"got {first}")
        t.equal("User-Agent", first["ua"], expected_user_agent())
        t.check("stale pending-update.tar.gz is gone", not stale.exists())
        t.equal("nothing on standard error at start", prog.stderr_text(), "")
        t.equal("bridge and presence flag are there before the page's first script", first.get("atFirstScript"),
                AT_FIRST_SCRIPT)

        # ---- new-window policy ----------------------------------------------
        t.equal("window.open: only the sign-in host opens", server.wait_for("opened"),
                {"other": False, "longer": False, "blank": False, "local": False, "lower": True, "mixed": True})
        for case in ("lower", "mixed"):
            t.equal(f"sign-in window ({case} case) has an opener", server.wait_for(f"signin-{case}"),
                    {"href": f"{sign_in_origin}/signin.html?case={case}", "opener": True,
                     "hostScripts": {"bridge": False, "flag": False}})
            t.equal(f"opener receives the sign-in window's message ({case} case)",
                    server.wait_for(f"opener-message-{case}"),
                    {"origin": sign_in_origin, "href": f"{sign_in_origin}/signin.html?case={case}"})
        want = sorted([TITLE] + [f"{sign_in_origin}/signin.html?case={c}" for c in ("lower", "mixed")])
        t.run("windows: main and the two sign-in windows, nothing else",
              lambda: e2e.wait_until(lambda: sorted(e2e.visible_windows().values()) == want, timeout=10,
                                     what=lambda: f"windows {want} (have {sorted(e2e.visible_windows().values())})"))
        popups = [w for w, n in e2e.visible_windows().items() if n != TITLE]
        t.equal("sign-in windows placed and sized as the request asks",
                [e2e.window_geometry(w) for w in popups], [(1400, 800, 400, 300)] * 2)
        fetched = [p for p in server.requests if "case=other" in p or "case=longer" in p]
        t.equal("denied hosts are never fetched", fetched, [])

        # ---- the command bridge ---------------------------------------------
        t.equal("plugin:app|version answers the product version", waited("bridge-version"),
                {"ok": "0.1.3816"})
        t.equal("commands outside the allow-list are refused with the access check's text",
                waited("bridge-refused"),
                {"hostname": {"error": "Command plugin:os|hostname not allowed by ACL"},
                 "register": {"error": "Command plugin:deep-link|register not allowed by ACL"}})
        sql = waited("bridge-sql")
        t.equal("sql load answers the connection string", sql.get("load"), {"ok": "sqlite:folian.sqlite"})
        t.equal("sql execute (CREATE TABLE; INSERT of two rows) answers [rowsAffected, lastInsertId]",
                sql.get("execute"), {"ok": [2, 2]})
        t.equal("sql select answers the rows, values decoded by storage class",
                sql.get("select"),
                {"ok": [{"zeta": "first", "alpha": 1, "mid": '{"a":[1,2]}', "weight": 5, "kind": "real"},
                        {"zeta": "second", "alpha": 2, "mid": "true", "weight": None, "kind": "null"}]})
        t.equal("sql select keys follow the column order", sql.get("keys"),
                [["zeta", "alpha", "mid", "weight", "kind"]] * 2)
        database = Path(os.environ["XDG_DATA_HOME"]) / IDENTIFIER / "folian.sqlite"
        if t.check("database file is in the configuration folder", database.is_file(), f"no {database}"):
            # Bytes 18 and 19 of the header are 2 for a write-ahead-log file.
            t.equal("database created in WAL mode, rows readable by another reader",
                    (tuple(database.read_bytes()[18:20]), database_rows(database)),
                    ((2, 2), [("first", '{"a":[1,2]}', 5.0), ("second", "true", None)]))

        # ---- a second launch by a deep link ------------------------------------
        t.equal("the link's scheme is the deep-link scheme of the shipped and of this variant's configuration",
                [deep_link_schemes(here.parents[2] / "config" / "host.json"), deep_link_schemes(here / "host.json.in")],
                [[DEEP_LINK.split(":")[0]]] * 2)
        listening = waited("deep-link-listening")
        t.check("get_current answers null before any link, listen answers an event id",
                listening.get("before") == {"ok": None} and isinstance(listening.get("listen", {}).get("ok"), int),
                f"got {listening}")
        windows_before = sorted(e2e.visible_windows().values())
        second = e2e.Program([host, DEEP_LINK], env=env, capture_stderr=True)
        try:
            t.equal("second launch exits 0 at once", second.wait(10), 0)
            t.equal("second launch writes nothing to standard error", second.stderr_text(), "")
            t.equal("no window appears for the second launch", sorted(e2e.visible_windows().values()),
                    windows_before)
        finally:
            second.kill_group()
        t.equal("the page's listener receives the link as event data", waited("deep-link-event-1"),
                {"event": "deep-link://new-url", "payload": [DEEP_LINK], "id": listening.get("listen", {}).get("ok")})
        t.equal("get_current answers the link afterwards", waited("deep-link-current-1"), {"ok": [DEEP_LINK]})
        t.equal("the link is delivered once", sorted(n for n in server.reported() if n.startswith("deep-link-event-")),
                ["deep-link-event-1"])

        # ---- second launches without a display -------------------------------
        # The hand-over comes before the display is opened. A launch too large
        # to hand over says so; a real one behind another peer that holds a
        # connection open and dribbles gets through once that peer's 5 s are
        # over, as links go to the page in the order the instance accepted
        # them. The unit tests, on a clock of their own, show both bounds.
        no_display = {k: v for k, v in env.items() if k not in ("DISPLAY", "XAUTHORITY")}
        big = e2e.Program([host, DEEP_LINK] + ["x" * 120_000] * 9, env=no_display, capture_stderr=True)
        try:
            t.equal("a launch with more than 1 MiB of arguments exits 101", big.wait(10), 101)
            t.check("and says so on standard error", "1048576" in big.stderr_text(), big.stderr_text()[:300])
        finally:
            big.kill_group()
        dribbler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dribbler.connect(SOCKET_PATH)
        dribbler.sendall(b"/home")
        headless = e2e.Program([host, DISPLAY_LESS_LINK], env=no_display, capture_stderr=True)
        try:
            t.equal("a launch without DISPLAY hands over and exits 0", headless.wait(10), 0)
            t.equal("and writes nothing to standard error", headless.stderr_text(), "")
        finally:
            headless.kill_group()
        t.equal("its link reaches the page", waited("deep-link-event-2").get("payload"), [DISPLAY_LESS_LINK])
        dribbler.close()
        t.equal("no other link was delivered",
                sorted(n for n in server.reported() if n.startswith("deep-link-event-")),
                ["deep-link-event-1", "deep-link-event-2"])

        if main_id is None:
            return t.finish()

        # ---- drawn ----------------------------------------------------------
        shot = tmp / "host.ppm"
        green = 0
        for _ in range(20):
            green = e2e.count_pixels(e2e.screenshot(shot), PAGE_COLOUR)
            if green >= 1_000_000:
                break
            time.sleep(0.25)
        t.check("screenshot shows the page drawn", green >= 1_000_000, f"{green} page-coloured pixels")

        # ---- accelerators ---------------------------------------------------
        def press(*keys):
            e2e.focus(main_id)
            e2e.xdotool("key", "--clearmodifiers", "--delay", "60", *keys)

        t.equal("page pushed two history entries", server.wait_for("history-ready"), "?step=2")
        press("ctrl+bracketleft")
        t.run("Ctrl+[ goes back", lambda: server.wait_for("pop-1", timeout=10) == "?step=1")
        press("ctrl+bracketright")
        t.run("Ctrl+] goes forward", lambda: server.wait_for("pop-2", timeout=10) == "?step=2")
        press("ctrl+r")
        if t.run("Ctrl+R reloads", lambda: server.wait_for("load-2", timeout=15)["type"] == "reload"):
            t.equal("the reloaded page has the bridge before its first script too",
                    server.seen["load-2"].get("atFirstScript"), AT_FIRST_SCRIPT)
        # The web process writes a line of its own when the inspector attaches,
        # so this is the last point where all of standard error is the host's.
        t.equal("nothing on standard error through start-up, new windows, history and reload",
                prog.stderr_text(), "")

        # The inspector docks into the window "main": the page gets less room
        # while it is open and all of it back when it closes.
        full = first["height"]

        def resizes():
            return sorted((int(n.split("-")[1]), v) for n, v in
                          ((n, server.seen[n]) for n in server.reported() if n.startswith("resize-")))

        def inspector(action, opens, what):
            before = resizes()[-1][0] if resizes() else 0

            def settled():
                later = [v for k, v in resizes() if k > before]
                return later and (later[-1] < full if opens else later[-1] == full)

            action()
            return t.run(what, lambda: e2e.wait_until(settled, timeout=15,
                                                      what=lambda: f"page height {'<' if opens else '=='} {full} "
                                                                  f"(have {resizes()})"))

        inspector(lambda: press("F12"), True, "F12 opens the inspector")
        inspector(lambda: press("F12"), False, "F12 again closes it")

        # ---- the menu bar, by keyboard ---------------------------------------
        # F10 opens the first submenu; Right moves to the next one, Down to the
        # submenu's next item, Up from the top wraps to its last item. Each row
        # reaches a submenu by its position and chooses an item by its position,
        # so the effect shows both.
        def menu(position, *moves):
            press("F10", *(["Right"] * position), *moves, "Return")

        menu(5, "Down")
        t.run("Help > Getting Started (submenu 5, item 0) opens its address",
              lambda: e2e.wait_until(lambda: opener_calls(opener_log) == [GETTING_STARTED], timeout=10,
                                     what=lambda: f"opener call (have {opener_calls(opener_log)})"))
        menu(5, "Down", "Down")
        t.run("Help > FAQ (item 1) opens its address",
              lambda: e2e.wait_until(lambda: opener_calls(opener_log) == [GETTING_STARTED, FAQ], timeout=10,
                                     what=lambda: f"opener call (have {opener_calls(opener_log)})"))
        menu(6, "Down")
        t.run("Navigation > Back (submenu 6, item 0)", lambda: server.wait_for("pop-3", timeout=10) == "?step=1")
        menu(6, "Down", "Down")
        t.run("Navigation > Forward (item 1)", lambda: server.wait_for("pop-4", timeout=10) == "?step=2")
        menu(3, "Down")
        t.run("View > Reload (submenu 3, item 0)", lambda: server.wait_for("load-3", timeout=15)["type"] == "reload")
        menu(2, "Up")
        t.run("Edit > Select All (submenu 2, last item)",
              lambda: server.wait_for("selection", timeout=10) == "fixture page text")
        inspector(lambda: press("F10", "Left", "Down", "Return"), True,
                  "Developer (the last submenu) > Open Web Inspector")
        inspector(lambda: menu(7, "Down"), False, "Developer is submenu 7: its item closes the inspector again")

        def about_windows():
            return {w: n for w, n in e2e.visible_windows().items() if n.startswith("About ")}

        menu(0, "Down")
        if t.run("application menu (submenu 0) > About opens a dialog",
                 lambda: e2e.wait_until(about_windows, timeout=10, what="about dialog")):
            about_id, about_title = next(iter(about_windows().items()))
            t.equal("about dialog names the product", about_title, "About Folian")
            e2e.focus(about_id)
            e2e.key("Escape")
            t.run("about dialog closes",
                  lambda: e2e.wait_until(lambda: not about_windows(), timeout=10, what="about dialog closed"))
        # File > Close Window on "main" ends the run.
        menu(1, "Down")
        code = prog.wait(15)
        t.equal("File > Close Window (submenu 1) closes main and the host exits", code, 0)
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
