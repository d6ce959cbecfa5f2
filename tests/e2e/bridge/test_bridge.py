"""End-to-end test of the command bridge in the real web view: bridge_e2e
opens the fixture page on the built-in scheme; the page runs its checks over
the command protocol, forces one failure, runs them again over the message
channel, and reports each result here. The program's own lines say which
command-protocol requests reached the host and how often "count" ran.

Usage (under run-under-xvfb.sh): test_bridge.py PATH/TO/bridge_e2e
"""

import sys
from pathlib import Path

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here.parent / "harness"))
import folian_e2e as e2e  # noqa: E402

MiB = 1 << 20
ECHO = {"text": "h\u00e9 \"q\" 's' \\ \u2028", "n": None, "list": [1, 2.5, True]}

# emit_to target -> the listener records it reaches, besides itself where it
# matches: "Any" records always, and the rest by kind and label.
TARGETS = {
    "Any": ["Any", "AnyLabel:main", "AnyLabel:other", "App", "Webview:main", "WebviewWindow:main", "Window:main",
            "Window:other"],
    "App": ["Any", "App"],
    "AnyLabel:main": ["Any", "AnyLabel:main", "Webview:main", "WebviewWindow:main", "Window:main"],
    "Window:main": ["Any", "AnyLabel:main", "Window:main"],
    "Webview:main": ["Any", "AnyLabel:main", "Webview:main"],
    "WebviewWindow:main": ["Any", "AnyLabel:main", "WebviewWindow:main"],
    "AnyLabel:other": ["Any", "AnyLabel:other", "Window:other"],
    "Window:other": ["Any", "AnyLabel:other", "Window:other"],
}


def channel_messages(fetched_bytes_type):
    """The four messages as the page's channel object hands them over."""
    return [
        {"index": 0, "type": "string", "json_length": 8191, "uniform": True, "first": "a"},
        {"index": 1, "type": "string", "json_length": 8192, "uniform": True, "first": "b"},
        {"index": 2, "type": "ArrayBuffer", "length": 1023, "bytes_match": True},
        {"index": 3, "type": fetched_bytes_type, "length": 1024, "bytes_match": True},
    ]


def main():
    program = sys.argv[1]
    t = e2e.Checker()
    reports = e2e.ReportServer()
    prog = e2e.Program([program, "--page-dir", str(here / "page"), "--report-port", str(reports.port)])

    def got(name, timeout=20):
        try:
            return reports.wait_for(name, timeout=timeout)
        except TimeoutError as e:
            return {"error": str(e)}

    with reports, prog:
        names = prog.wait_event(lambda e: e.get("event") == "names", what="names line")
        fetch_cmd = names["channel_fetch"]

        t.equal("page bridge and presence flag exist before the page's first script", got("first_script", 40),
                {"bridge": True, "flag": True, "invoke": "function"})
        t.equal("a frame inside the page has neither", got("frame"), {"bridge": False, "flag": False})

        t.equal("calls go over the command protocol", got("transport"), "protocol")
        t.equal("JSON round trip", got("echo"), ECHO)
        t.equal("no-op answers null", got("noop"), None)
        t.equal("a command the tables do not grant is refused", got("refused"),
                {"rejected": "Command plugin:fixture|secret not allowed by ACL"})
        t.equal("a granted namespace's unknown command", got("not_found"),
                {"rejected": "Command missing_command not found"})
        t.equal("1 MiB byte reply arrives as an ArrayBuffer", got("bytes"),
                {"type": "ArrayBuffer", "length": MiB, "bytes_match": True})
        t.equal("a byte body travels as bytes and back", got("bytes_body"),
                {"type": "ArrayBuffer", "length": 300, "bytes_match": True})

        event = got("event")
        t.check("host emit reaches the listener with {event, payload, id}",
                isinstance(event, dict) and isinstance(event.get("id"), int) and
                event.get("data") == {"event": "fixture/ping", "payload": [1], "id": event["id"]}, f"got {event!r}")
        t.equal("emit without a payload delivers null", got("event_without_payload"), {"payload": None})
        t.equal("listen refuses a name with a space", got("bad_event_name"),
                {"rejected": "invalid args `event` for command `listen`: Event name must include only alphanumeric "
                             "characters, `-`, `/`, `:` and `_`."})
        targets = got("targets")
        if isinstance(targets, dict) and "error" not in targets:
            for target, want in TARGETS.items():
                t.equal(f"emit_to {target} reaches", targets.get(target), want)
        else:
            t.check("emit_to table", False, f"got {targets!r}")

        channel = got("channel")
        t.equal("channel messages are handed over in order", channel.get("handled"), channel_messages("ArrayBuffer"))
        t.check("the end message carries the count and removes the callback",
                channel.get("end") == 4 and channel.get("callback_kept") is False, f"got {channel!r}")

        # So far every call went over the command protocol: exactly the two
        # messages at the limits were fetched.
        posts = prog.matching(lambda e: e.get("event") == "ipc")
        t.equal("two messages are fetched", sum(1 for e in posts if e["cmd"] == fetch_cmd), 2)
        # 8,191 bytes of JSON and 1,023 bytes go directly, 8,192 and 1,024 by
        # fetch. A sender waits until the page has taken its last message, so
        # only the first arrival is sure: a fetched message may be read after
        # the next one was evaluated, or before.
        t.equal("the ones at the limits are the fetched ones",
                sorted(e["size"] for e in prog.matching(lambda e: e.get("event") == "fetched")), [1024, 8192])
        t.equal("the first message arrives first", channel.get("arrivals", [])[:1], [0])

        # The forced failure: the command ran on the first delivery; the
        # resend over the message channel gets that reply, not a second run.
        t.equal("the call whose request failed is answered over the message channel", got("broken_call"), 1)
        t.equal("later calls go over the message channel", got("fallback_transport"), "fallback")
        t.equal("the failed call ran once", got("fallback_count"), 2)
        counts = [e["n"] for e in prog.matching(lambda e: e.get("event") == "count")]
        t.equal("count ran twice in all", counts, [1, 2])
        t.equal("JSON round trip over the message channel", got("fallback_echo"), ECHO)
        t.equal("refusal over the message channel", got("fallback_refused"),
                {"rejected": "Command plugin:fixture|secret not allowed by ACL"})
        t.equal("1 MiB byte reply arrives as an array over the message channel", got("fallback_bytes"),
                {"type": "Array", "length": MiB, "bytes_match": True})
        channel = got("fallback_channel")
        t.equal("channel messages in order over the message channel", channel.get("handled"),
                channel_messages("Array"))
        t.check("its end message removes the callback", channel.get("end") == 4 and
                channel.get("callback_kept") is False, f"got {channel!r}")
        t.equal("the page finished", got("done"), True)

        posts = prog.matching(lambda e: e.get("event") == "ipc")
        broken_at = next((i for i, e in enumerate(posts) if e["break"]), None)
        t.equal("one sabotaged request, and no command-protocol request after it",
                [e["cmd"] for e in posts[broken_at:]] if broken_at is not None else None, ["plugin:fixture|count"])
        t.equal("no reply was dropped unanswered", prog.matching(lambda e: e.get("event") == "dropped_reply"), [])
    return t.finish()


if __name__ == "__main__":
    sys.exit(main())
