// Added to a copy of the default page for the installed-copy test: tells the
// test's listener (on the port fixed here, which test_desktop.py reads) what
// each load of the page sees. Beacons, since the page moves on by itself.
(function () {
  "use strict";
  var REPORT_PORT = 31631;
  var page = location.href;
  function report(name, value) {
    navigator.sendBeacon("http://127.0.0.1:" + REPORT_PORT + "/report", JSON.stringify({ name: name, value: value }));
  }
  // Loads of the same address in this tab are counted, so a page that loads
  // itself again shows.
  var key = "report.loads " + page;
  var loads = Number(sessionStorage.getItem(key) || 0) + 1;
  sessionStorage.setItem(key, String(loads));
  var bridge = window.__FOLIAN_BRIDGE__;
  report("load " + loads + " " + page, { origin: location.origin, bridge: !!(bridge && typeof bridge.invoke === "function"),
                           title: document.title });
  // What the page's own calls were answered with, as it lists them.
  var list = document.getElementById("services");
  new MutationObserver(function (changes) {
    changes.forEach(function (change) {
      Array.prototype.forEach.call(change.addedNodes, function (node) {
        var text = node.textContent || "";
        var colon = text.indexOf(":");
        if (colon > 0) report("item " + page + " " + text.slice(0, colon), text.slice(colon + 2));
      });
    });
  }).observe(list, { childList: true });
  ["/style.css", "/app.js", location.pathname + location.search].forEach(function (path) {
    fetch(path).then(function (r) {
      report("fetched " + page + " " + path, { status: r.status, type: r.headers.get("content-type") });
    }, function (e) { report("fetched " + page + " " + path, { error: String(e) }); });
  });
  if (!bridge) return;
  var deliveries = 0;
  var handler = bridge.transformCallback(function (event) {
    report("deep-link-event " + page + " " + (++deliveries), event.payload);
  });
  bridge.invoke("plugin:event|listen", { event: "deep-link://new-url", target: { kind: "Any" }, handler: handler })
    .then(function () { report("listening " + page, true); });
})();
