"""End-to-end smoke test of the GTK backend: gtk_smoke opens a window on the
fixture page served by this test; the page reports what it sees back here,
and the program prints what reaches its hooks.

Usage (under run-under-xvfb.sh): test_gtk_smoke.py PATH/TO/gtk_smoke
"""

import os
import signal
import sys
import time
import urllib.parse
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

UA = "FolianSmoke/1.2.3 linux 12.0.0 linux_x86_64"
RED = (255, 0, 0)


def main():
    smoke = sys.argv[1]
    t = e2e.Checker()
    page = e2e.ReportServer(root=here / "page")     # the app's origin, http://localhost:<a>
    foreign = e2e.ReportServer(root=here / "page")  # same host, another port: a foreign origin
    origin = f"http://localhost:{page.port}"
    url = f"{origin}/index.html?allow=127.0.0.1&foreign={foreign.port}"
    prog = e2e.Program([smoke, "--url", url, "--origin", origin, "--allow-host", "127.0.0.1", "--ua", UA])
    with page, foreign, prog:
        wid = t.run("window appears", lambda: e2e.wait_window("Folian Smoke", timeout=30))
        wid = e2e.wait_window("Folian Smoke", timeout=1) if wid else None
        if wid:
            t.equal("window title", e2e.window_name(wid), "Folian Smoke")
            _, _, width, height = e2e.window_geometry(wid)
            t.equal("window inner size", (width, height), (1024, 700))

        t.equal("user script runs before the page's first script", page.wait_for("order"), ["user-script", "page"])
        t.equal("User-Agent replaced whole", page.wait_for("ua"), UA)
        t.equal("frozen ipc object injected", page.wait_for("ipc_object"), True)

        reply = page.wait_for("ipc_reply")
        t.equal("ipc reply reaches the page with its headers", reply, {"status": 200, "text": "pong:4", "header": "yes"})
        posts = prog.matching(lambda e: e.get("event") == "ipc" and e.get("method") == "POST")
        t.check("ipc POST reaches the scheme handler", len(posts) == 1, f"got {posts}")
        if posts:
            req = posts[0]
            headers = {k.lower(): v for k, v in req["headers"].items()}
            t.equal("ipc request URL", req["url"], "ipc://localhost/plugin%3Asmoke%7Cping?ignored=1")
            t.equal("ipc request body", req["body"], [104, 105, 0, 255])
            t.equal("ipc request custom header", headers.get("x-smoke"), "42")
            t.equal("ipc request Origin", headers.get("origin"), origin)
            t.equal("ipc request web view", req["webview"], "main")
        t.equal("folian scheme serves the page", page.wait_for("folian_fetch"), {"served": "folian"})

        ready = prog.wait_event(lambda e: e.get("event") == "message" and e.get("text") == "ready",
                                what="ready message")
        t.check("script message carries the page URL", ready["page_url"] == url and ready["webview"] == "main",
                f"got {ready}")
        t.equal("evaluations run in order", page.wait_for("evals"), [1, 2, 3])

        t.equal("denied window.open opens nothing", page.wait_for("denied"), True)
        t.equal("allowed window.open opens a window", page.wait_for("allowed"), True)
        t.equal("pop-up has an opener and no host scripts", page.wait_for("popup"), {"injected": False, "opener": True})
        t.equal("opener receives the pop-up's message", page.wait_for("opener"), f"http://127.0.0.1:{page.port}")
        decisions = [(e["url"].split("/")[2], e["allowed"]) for e in prog.matching(lambda e: e.get("event") == "new_window")]
        t.equal("new-window policy consulted", decisions, [("denied.invalid", False), (f"127.0.0.1:{page.port}", True)])

        t.equal("foreign origin on another port gets no scripts", foreign.wait_for("foreign"), {"injected": False})

        check = prog.wait_event(lambda e: e.get("event") == "message" and e.get("text", "").startswith("folian-page"),
                                what="message of the folian page")
        t.equal("built-in scheme page gets the scripts and its URL", (check["text"], check["page_url"]),
                ("folian-page:user-script", "folian://localhost/check.html"))

        bar = prog.wait_event(lambda e: e.get("event") == "menubar", what="menu bar")["entries"]
        t.equal("menu bar entries", [e["label"] for e in bar],
                ["Folian Smoke", "File", "Edit", "View", "Window", "Help", "Navigation", "Developer"])
        t.equal("application menu without the other desktop's items", bar[0]["items"],
                ["About Folian Smoke", "Check for Updates", "-", "Quit"])
        t.equal("view menu", bar[3]["items"], ["Reload", "Toggle Full Screen"])

        if wid:
            e2e.focus(wid)
            e2e.key("ctrl+r")
            t.run("Ctrl+R reaches the menu hook",
                  lambda: prog.wait_event(lambda e: e == {"event": "menu", "id": "reload"}, timeout=10,
                                          what="menu event"))
            e2e.key("ctrl+bracketleft")
            t.run("Ctrl+[ reaches the menu hook",
                  lambda: prog.wait_event(lambda e: e == {"event": "menu", "id": "go_back"}, timeout=10,
                                          what="menu event"))
            # The last page draws a 600x400 red block; the closed pop-up's
            # area is repainted a moment after it goes.
            shot_path = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp")) / "smoke.ppm"
            red = 0
            for _ in range(20):
                red = e2e.count_pixels(e2e.screenshot(shot_path), RED)
                if red >= 600 * 400:
                    break
                time.sleep(0.25)
            t.check("screenshot shows the page drawn", red >= 600 * 400, f"{red} red pixels")

        # Messages of foreign documents never reach the hook (they were posted
        # before the key presses above were handled).
        spoofs = prog.matching(lambda e: e.get("event") == "message" and e.get("text", "").startswith("spoof"))
        t.equal("messages of foreign documents are dropped", spoofs, [])

        monitors = prog.wait_event(lambda e: e.get("event") == "monitors", what="monitors")["monitors"]
        t.equal("monitors", [(m["x"], m["y"], m["width"], m["height"], m["scale"]) for m in monitors],
                [(0, 0, 1920, 1200, 1.0)])

        if wid:
            # F12 toggles the inspector through inspector_open().
            for expected in ({"was_open": False, "open": True}, {"was_open": True, "open": False}):
                e2e.focus(wid)
                before = len(prog.matching(lambda e: e.get("event") == "inspector"))
                e2e.key("F12")
                t.run(f"inspector toggles to {expected['open']}",
                      lambda: prog.wait_event(lambda e: len(prog.matching(
                          lambda x: x.get("event") == "inspector")) > before, timeout=10, what="inspector") and
                      prog.matching(lambda e: e.get("event") == "inspector")[before] == {"event": "inspector", **expected})
            focused = prog.matching(lambda e: e == {"event": "window", "kind": "focused", "label": "main"})
            t.check("focus is reported", len(focused) > 0)

            # Dialogs answer through their callbacks: Return confirms the
            # message dialog, Escape cancels the file dialog.
            e2e.focus(wid)
            e2e.key("ctrl+shift+d")
            t.run("message dialog appears", lambda: e2e.focus(e2e.wait_window("Smoke Question", timeout=10)) or True)
            e2e.key("Return")
            t.run("message dialog confirmed", lambda: prog.wait_event(
                lambda e: e == {"event": "message_dialog", "confirmed": True}, timeout=10, what="dialog answer"))
            t.run("file dialog appears", lambda: e2e.focus(e2e.wait_window("Smoke Open", timeout=10)) or True)
            e2e.key("Escape")
            t.run("file dialog cancelled", lambda: prog.wait_event(
                lambda e: e == {"event": "file_dialog", "paths": None}, timeout=10, what="file dialog answer"))

            # Ctrl+W is the standard Close Window item: the window closes
            # like the user closed it, and closing "main" asks for exit.
            e2e.focus(wid)
            e2e.key("ctrl+w")
            code = prog.wait(15)
            kinds = [e.get("kind", e["event"]) for e in prog.events
                     if e.get("event") == "exit_requested" or e.get("kind") in ("close_requested", "destroyed")]
            t.equal("Ctrl+W closes main and asks for exit", (code, kinds),
                    (0, ["close_requested", "destroyed", "exit_requested"]))

    # Main on a data: page. Its pop-up, once at the injection origin, has the
    # host's scripts and posts through main's web view settings: main's
    # document, not the poster, decides, and a data: document is no injection
    # origin. The message it posts once main is at the injection origin shows
    # the hook has seen all it posted before.
    relay = e2e.ReportServer(root=here / "page")
    data_url = "data:text/html," + urllib.parse.quote(
        "<title>Folian Data</title><script>window.open('http://127.0.0.1:%d/data-relay.html', '_blank', "
        "'popup,width=300,height=200')</script>" % relay.port)
    prog = e2e.Program([smoke, "--url", data_url, "--origin", f"http://localhost:{relay.port}",
                        "--allow-host", "127.0.0.1", "--ua", UA])
    with relay, prog:
        marker = t.run("the relay's message once main is at the injection origin reaches the hook",
                       lambda: prog.wait_event(lambda e: e.get("event") == "message" and
                                               e.get("text") == "marker-once-main-is-back", timeout=30,
                                               what="the relay's marker"))
        if marker:
            t.equal("it counts as main's, at main's page",
                    [(e["webview"], e["page_url"]) for e in prog.matching(
                        lambda e: e.get("event") == "message" and e.get("text") == "marker-once-main-is-back")],
                    [("main", f"http://localhost:{relay.port}/data-landed.html")])
        spoofs = prog.matching(lambda e: e.get("event") == "message" and e.get("text", "").startswith("spoof"))
        t.equal("a message that comes while main holds a data: page is dropped", spoofs, [])
        prog.signal(signal.SIGTERM)
        prog.wait(15)

    # SIGTERM ends the loop through the exit hook.
    prog = e2e.Program([smoke, "--url", "about:blank", "--origin", "http://localhost:1", "--ua", UA])
    with prog:
        e2e.wait_window("Folian Smoke", timeout=30)
        prog.signal(signal.SIGTERM)
        code = prog.wait(15)
        t.check("SIGTERM asks for exit and the loop ends",
                code == 0 and prog.matching(lambda e: e.get("event") == "exit_requested"), f"exit code {code}")
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
