// Runs the Shell service's link-click script against a small fake of the page,
// wrapped the way the bridge injects it.
// Usage: node link_click_harness.mjs <bridge global> <script file>
// Prints one line per failed case and exits with status 1 when any failed.
import { readFileSync } from "node:fs";
import vm from "node:vm";
import assert from "node:assert/strict";

const [bridgeName, scriptFile] = process.argv.slice(2);
const script = "(function () { " + readFileSync(scriptFile, "utf8") + " })();";
let failures = 0;
let rejections = 0;
process.on("unhandledRejection", () => {
  rejections++;
});
// Objects made inside the page's context have its prototypes: compare as JSON.
const same = (actual, expected, message) => assert.equal(JSON.stringify(actual), JSON.stringify(expected), message);
const check = (label, fn) => {
  try {
    fn();
  } catch (e) {
    failures++;
    console.log(`FAIL ${label}: ${e.message}`);
  }
};

class Element {
  constructor(tag, parent = null, props = {}) {
    this.tag = tag;
    this.parentElement = parent;
    this.href = props.href ?? "";
    this.target = props.target ?? "";
    this.dataset = props.dataset ?? {};
  }
  matches(selector) {
    return selector === this.tag;
  }
}

function listenerTarget() {
  const listeners = [];
  return {
    listeners,
    addEventListener(type, fn, options) {
      listeners.push({ type, fn, options });
    },
  };
}

// A page whose bridge records every call; `body: false` gives a document
// without a body element.
function page({ readyState = "complete", body = true, bridge = true } = {}) {
  const calls = [];
  const bodyElement = body ? Object.assign(new Element("body"), listenerTarget()) : null;
  const document = {
    readyState,
    querySelector(selector) {
      return selector === "body" ? bodyElement : null;
    },
  };
  const window = listenerTarget();
  if (bridge) {
    window[bridgeName] = {
      invoke(...args) {
        calls.push(args);
        return Promise.resolve(null);
      },
    };
  }
  const context = vm.createContext({ window, document });
  const before = Object.keys(context).sort();
  vm.runInContext(script, context, { filename: "link-click.js" });
  const globals = Object.keys(context).sort();
  // A click that bubbles from `target` up to the body.
  const click = (target, alreadyPrevented = false) => {
    const event = {
      target,
      defaultPrevented: alreadyPrevented,
      preventDefault() {
        this.defaultPrevented = true;
      },
    };
    for (const l of bodyElement.listeners) if (l.type === "click") l.fn(event);
    return event;
  };
  return { window, document, body: bodyElement, calls, click, before, globals };
}

const marked = (parent, href = "https://example.org/a", props = {}) =>
  new Element("a", parent, { href, target: "_blank", dataset: { openOnDesktop: "true" }, ...props });

check("attaches one bubbling click listener at once when the page is ready", () => {
  for (const readyState of ["complete", "interactive"]) {
    const p = page({ readyState });
    assert.equal(p.body.listeners.length, 1);
    assert.equal(p.body.listeners[0].type, "click");
    assert.ok(!p.body.listeners[0].options, "not capturing, not passive, not once");
    assert.equal(p.window.listeners.length, 0);
    assert.deepEqual(p.globals, p.before, "defines no global");
  }
});

check("waits for DOMContentLoaded in the capture phase while loading", () => {
  const p = page({ readyState: "loading" });
  assert.equal(p.body.listeners.length, 0);
  assert.equal(p.window.listeners.length, 1);
  assert.equal(p.window.listeners[0].type, "DOMContentLoaded");
  assert.equal(p.window.listeners[0].options, true);
  p.window.listeners[0].fn({});
  assert.equal(p.body.listeners.length, 1);
});

check("a document without a body gets nothing", () => {
  const p = page({ body: false });
  assert.equal(p.window.listeners.length, 0);
});

check("a click inside a marked link opens it and cancels the default", () => {
  const p = page();
  const link = marked(p.body);
  const span = new Element("span", new Element("em", link));
  const event = p.click(span);
  same(p.calls, [["plugin:shell|open", { path: "https://example.org/a" }]]);
  assert.ok(event.defaultPrevented);
});

check("every accepted prefix, and a click already cancelled by the page", () => {
  const p = page();
  for (const href of ["http://localhost:4000/rel", "https://x.y", "mailto:a@b.c", "tel:123"]) {
    p.calls.length = 0;
    const event = p.click(marked(p.body, href), true);
    same(p.calls, [["plugin:shell|open", { path: href }]], href);
    assert.ok(event.defaultPrevented);
  }
});

check("links that do not qualify are left alone", () => {
  const p = page();
  const cases = [
    marked(p.body, ""),
    marked(p.body, "file:///etc/passwd"),
    marked(p.body, "HTTPS://example.org"),
    marked(p.body, "ftp://example.org"),
    marked(p.body, "https://example.org", { target: "_BLANK" }),
    marked(p.body, "https://example.org", { target: "" }),
    marked(p.body, "https://example.org", { dataset: { openOnDesktop: "" } }),
    marked(p.body, "https://example.org", { dataset: {} }),
    new Element("span", p.body),
  ];
  for (const target of cases) {
    const event = p.click(target);
    assert.equal(event.defaultPrevented, false, target.href);
  }
  same(p.calls, []);
});

check("only the nearest link is judged", () => {
  const p = page();
  const outer = marked(p.body);
  const inner = new Element("a", outer, { href: "https://example.org/inner" });
  const event = p.click(new Element("span", inner));
  same(p.calls, []);
  assert.equal(event.defaultPrevented, false);
});

check("a missing bridge still cancels the default action", () => {
  const p = page({ bridge: false });
  const event = p.click(marked(p.body));
  assert.ok(event.defaultPrevented);
});

// Rejections surface on a later turn.
setTimeout(() => {
  check("a missing bridge rejects only the invoke's promise", () => assert.equal(rejections, 1));
  process.exit(failures ? 1 : 0);
}, 50);
