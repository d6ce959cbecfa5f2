"""End-to-end test of the fallback message channel's origin on a test variant
of the real host under Xvfb: a message that reaches the host while its window
"main" holds a page of another origin is not acted on, and no reply reaches
that page; the same call from the real origin works.

WebKit does not say which document posted a message, only which web view's
settings it came through. A document of the real origin in a window that
shares them (a pop-up opened from "main", here the relay, page/relay.html)
still has the host's scripts when "main" has moved on, so its messages reach
the host as messages of "main" and of whatever "main" holds then:

1. "main" calls plugin:sql|load over the message channel (the control).
2. It opens the relay on the sign-in host and goes to a page of another
   origin (listener/foreign.html, served here on the listener's port).
3. The relay goes to the real origin and posts a granted call with the run's
   key, then a message with a key of its own, which the host would name on
   standard error.
4. "main" comes back; the relay posts a second message with a key of its
   own. Its line on standard error says the host has handled all that the
   relay posted before (the relay's messages arrive in order).

Usage (under run-under-xvfb.sh): test_fallback_origin.py PATH/TO/host
"""

import os
import shutil
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

IDENTIFIER = "com.pagemoth.folian.e2e"
TITLE = "Pagemoth Folian"


def main():
    host = sys.argv[1]
    tmp = Path(os.environ.get("FOLIAN_E2E_TMP", "/tmp"))
    t = e2e.Checker()
    served = tmp / "served"
    shutil.copytree(here / "listener", served)
    signals = served / "signals"
    signals.mkdir()
    data = Path(os.environ["XDG_DATA_HOME"]) / IDENTIFIER

    server = e2e.fixture_listener(here / "page" / "index.html", root=served)
    if server is None:
        return 1
    foreign_origin = f"http://localhost:{server.port}"
    prog = e2e.Program([host], capture_stderr=True)
    waited = server.value_or_timeout

    def signal(name):
        (signals / name).write_text("go")

    with server, prog:
        t.equal("the control: a call of the real origin over the message channel is answered",
                waited("real-origin-call", 40), {"ok": "sqlite:real-origin.sqlite"})
        t.equal("the relay window opens", waited("relay-opened"), True)
        t.equal("main holds a page of another origin, without the host's scripts", waited("foreign-ready"),
                {"origin": foreign_origin, "hostScripts": False})
        signal("relay")
        relay = waited("relay-loaded")
        t.check("the relay holds a page of the real origin with the host's scripts",
                relay.get("bridge") is True and relay.get("ipc") == "object" and
                relay.get("origin", "").startswith("http://localhost:") and relay.get("origin") != foreign_origin,
                f"got {relay}")
        t.equal("the relay posted while main held the foreign page", waited("relay-posted"), True)
        signal("back")
        t.check("main is back at the real origin", waited("main-back") == relay.get("origin"))
        signal("after")
        t.equal("the relay posted once main was back", waited("relay-marked"), True)
        t.run("the host names the key of the message posted once main was back",
              lambda: e2e.wait_until(lambda: "marker-at-real-origin" in prog.stderr_text(), timeout=20,
                                     what="the marker line on standard error"))
        stderr = prog.stderr_text()
        t.check("the message posted while main held the foreign page never reached the host",
                "marker-while-foreign" not in stderr, stderr[-2000:])
        t.check("no reply reached the foreign page", "foreign-reply" not in server.reported(),
                f"got {server.seen.get('foreign-reply')}")
        prog.signal()
        t.equal("the host ends normally", prog.wait(30), 0)
    t.check("the control's database was made", (data / "real-origin.sqlite").exists())
    t.check("the call posted while main held the foreign page made nothing",
            not (data / "while-foreign.sqlite").exists(), str(sorted(p.name for p in data.iterdir())))
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
