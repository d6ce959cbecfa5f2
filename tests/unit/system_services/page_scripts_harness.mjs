// Runs the page scripts of the dialog service, the link opener and the OS-facts
// service against a small fake of the page, one table of cases per script.
// Usage: node page_scripts_harness.mjs <facts global> <bridge global> <os.js> <dialog.js> <opener.js>
// Prints one line per failed case and exits with status 1 when any failed.
import { readFileSync } from "node:fs";
import vm from "node:vm";
import assert from "node:assert/strict";

const [factsName, bridgeName, osFile, dialogFile, openerFile] = process.argv.slice(2);
let failures = 0;
const check = (label, fn) => {
  try {
    fn();
  } catch (e) {
    failures++;
    console.log(`FAIL ${label}: ${e.message}`);
  }
};
const checkAsync = async (label, fn) => {
  try {
    await fn();
  } catch (e) {
    failures++;
    console.log(`FAIL ${label}: ${e.message}`);
  }
};

class HTMLAnchorElement {
  constructor(href, target = "") {
    this.href = href;  // as the browser resolves it; "" without an href
    this.target = target;
  }
}
class Span {}

// A page at the local server's origin whose bridge records every call.
function page(answer = () => Promise.resolve(null)) {
  const listeners = [];
  const calls = [];
  const window = {
    location: { origin: "http://localhost:1420" },
    addEventListener(type, fn, capture) {
      listeners.push({ type, fn, capture: !!capture });
    },
    alert() {
      return "native";
    },
    confirm() {
      return true;
    },
  };
  window[bridgeName] = {
    invoke(cmd, args) {
      // As the arguments travel: JSON text (this also leaves the page's realm).
      calls.push(JSON.parse(JSON.stringify({ cmd, args })));
      return answer(cmd, args);
    },
  };
  const context = vm.createContext({ window, HTMLAnchorElement, URL });
  const run = (file) => vm.runInContext(readFileSync(file, "utf8"), context, { filename: file });
  return { window, listeners, calls, run };
}

// ---- OS facts ----
check("os facts", () => {
  const p = page();
  p.run(osFile);
  const d = Object.getOwnPropertyDescriptor(p.window, factsName);
  assert.ok(d, "the global is defined");
  assert.equal(d.writable, false);
  assert.equal(d.enumerable, false);
  assert.equal(d.configurable, false);
  assert.deepEqual(Object.keys(d.value), ["eol", "os_type", "platform", "family", "version", "arch", "exe_extension"]);
  assert.equal(d.value.eol, "\n");
  assert.equal(d.value.exe_extension, "");
  for (const v of Object.values(d.value)) assert.equal(typeof v, "string");
  assert.throws(() => {
    p.window[factsName] = "changed";  // this module is strict code
  }, TypeError);
  assert.throws(() => delete p.window[factsName], TypeError);
});

// ---- dialogs ----
await checkAsync("alert returns at once and does not wait", async () => {
  const p = page(() => new Promise(() => {}));  // the alert stays open
  p.run(dialogFile);
  assert.equal(p.window.alert(42), undefined);
  assert.equal(p.window.alert({ toString: () => "obj" }), undefined);
  p.window.alert();
  assert.deepEqual(p.calls, [
    { cmd: "plugin:dialog|message", args: { message: "42" } },
    { cmd: "plugin:dialog|message", args: { message: "obj" } },
    { cmd: "plugin:dialog|message", args: { message: "" } },
  ]);
});
await checkAsync("a failed alert is swallowed", async () => {
  const p = page(() => Promise.reject("no dialog"));
  p.run(dialogFile);
  let unhandled = false;
  const onUnhandled = () => (unhandled = true);
  process.on("unhandledRejection", onUnhandled);
  p.window.alert("x");
  await new Promise((r) => setTimeout(r, 10));
  process.off("unhandledRejection", onUnhandled);
  assert.equal(unhandled, false);
});
for (const answer of [true, false]) {
  await checkAsync(`confirm resolves to ${answer}`, async () => {
    const p = page(() => Promise.resolve(answer));
    p.run(dialogFile);
    const result = p.window.confirm(7);
    assert.ok(result instanceof Promise || typeof result.then === "function", "confirm gives a promise");
    assert.equal(await result, answer);
    assert.deepEqual(p.calls, [{ cmd: "plugin:dialog|confirm", args: { message: "7" } }]);
  });
}

// ---- link opener ----
const link = (href, target = "_blank") => new HTMLAnchorElement(href, target);
const cases = [
  // [label, path, event fields, opened URL or null]
  ["cross-origin link in a new tab", [link("https://example.com/a")], {}, "https://example.com/a"],
  ["mailto link", [link("mailto:a@example.com")], {}, "mailto:a@example.com"],
  ["tel link", [link("tel:+1555")], {}, "tel:+1555"],
  ["the link inside a span", [new Span(), link("https://example.com/x"), new Span()], {}, "https://example.com/x"],
  ["first anchor of the path", [link("https://one.example/"), link("https://two.example/")], {}, "https://one.example/"],
  ["same tab with Control", [link("https://example.com/", "")], { ctrlKey: true }, "https://example.com/"],
  ["same tab with Shift", [link("https://example.com/", "_self")], { shiftKey: true }, "https://example.com/"],
  ["same tab without modifiers", [link("https://example.com/", "")], {}, null],
  ["target other than _blank", [link("https://example.com/", "blank")], {}, null],
  ["already handled (cancelled)", [link("https://example.com/")], { defaultPrevented: true }, null],
  ["same origin", [link("http://localhost:1420/reader")], {}, null],
  ["same host, other port", [link("http://localhost:1421/")], {}, "http://localhost:1421/"],
  ["other scheme", [link("ftp://example.com/")], {}, null],
  ["file scheme", [link("file:///etc/passwd")], {}, null],
  ["no href", [link("")], {}, null],
  ["no anchor", [new Span()], {}, null],
  ["middle button", [link("https://example.com/")], { button: 1 }, null],
  ["Command held", [link("https://example.com/")], { metaKey: true }, null],
  ["Option held", [link("https://example.com/")], { altKey: true }, null],
  ["unparsable href", [link("https://exa mple.com/")], {}, null],
];
for (const [label, path, fields, opened] of cases) {
  await checkAsync(`opener: ${label}`, async () => {
    const p = page(() => Promise.reject("refused"));
    p.run(openerFile);
    assert.equal(p.listeners.length, 1);
    assert.equal(p.listeners[0].type, "click");
    assert.equal(p.listeners[0].capture, false, "listens in the bubbling phase");
    const event = {
      button: 0,
      metaKey: false,
      altKey: false,
      ctrlKey: false,
      shiftKey: false,
      defaultPrevented: false,
      ...fields,
      composedPath: () => path,
      preventDefault() {
        this.defaultPrevented = true;
      },
    };
    const wasPrevented = event.defaultPrevented;
    p.listeners[0].fn(event);
    await new Promise((r) => setTimeout(r, 0));  // a refused call is ignored
    if (opened === null) {
      assert.deepEqual(p.calls, []);
      assert.equal(event.defaultPrevented, wasPrevented);
    } else {
      assert.deepEqual(p.calls, [{ cmd: "plugin:opener|open_url", args: { url: opened } }]);
      assert.equal(event.defaultPrevented, true);
    }
  });
}

if (failures) process.exit(1);
console.log("all page script cases passed");
