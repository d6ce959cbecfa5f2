// Shows what the page can learn about the host without any native service: the
// User-Agent the host sets ("FolianDesktop/<version> <os> <os version> <platform>_<arch>")
// and the origin it is served from. Services that answer through the bridge can
// add themselves to the list with window.folianDefaultPage.addService(name, text); inside the
// host the page asks a few of them itself.
//
// Links of the application's scheme ("mothpage://...") that the desktop hands
// the host are followed the way the reading application does: the link that
// started the host comes from "get_current" once per tab, later ones arrive as
// the event "deep-link://new-url", and either way the window moves to the same
// path on the host's built-in origin, which serves this bundle too.
(function () {
  "use strict";
  function show(id, text) {
    var node = document.getElementById(id);
    if (node) node.textContent = text;
  }
  var match = /FolianDesktop\/(\S+) (\S+) (\S+) (\S+)/.exec(navigator.userAgent);
  show("host", match ? "version " + match[1] + ", " + match[2] + " " + match[3] + " (" + match[4] + ")"
                     : navigator.userAgent);
  show("origin", location.origin);
  show("address", location.href);

  var list = document.getElementById("services");
  var empty = true;
  window.folianDefaultPage = {
    addService: function (name, text) {
      if (empty) { list.textContent = ""; empty = false; }
      var item = document.createElement("li");
      item.textContent = name + (text ? ": " + text : "");
      list.appendChild(item);
    },
    setBridge: function (text) { show("bridge", text); }
  };

  // The host's bridge, when this page runs inside it.
  var bridge = window.__FOLIAN_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== "function") return;
  window.folianDefaultPage.setBridge("available");
  function ask(label, cmd, args, format) {
    bridge.invoke(cmd, args).then(function (value) {
      window.folianDefaultPage.addService(label, format(value));
    }, function (failure) {
      window.folianDefaultPage.addService(label, "failed: " + failure);
    });
  }
  ask("app", "plugin:app|version", {}, function (v) { return "version " + v; });
  ask("path", "plugin:path|resolve_directory", { directory: 13 }, function (p) { return "configuration folder " + p; });
  ask("deep-link", "plugin:deep-link|get_current", {}, function (u) { return "opened links " + JSON.stringify(u); });
  followLinks(bridge);
  var facts = window.__FOLIAN_OS__;
  if (facts) window.folianDefaultPage.addService("os facts", JSON.stringify(facts));

  function followLinks(bridge) {
    var LINK_SCHEME = "mothpage://";
    var BUILT_IN_ORIGIN = "folian://localhost";
    var HANDLED = "folian.startLinkHandled";
    // The same path on the built-in origin: the first "mothpage://" becomes
    // the origin and a "/".
    function follow(url) {
      var target = String(url).replace(LINK_SCHEME, function () { return BUILT_IN_ORIGIN + "/"; });
      // The page loaded anew there asks "get_current" again (the tab's storage
      // is kept per origin) and must not load itself once more.
      if (target !== location.href) location.assign(target);
    }
    var handled = false;
    try { handled = sessionStorage.getItem(HANDLED) === "1"; } catch (e) { /* no storage: ask each time */ }
    if (!handled) {
      bridge.invoke("plugin:deep-link|get_current", {}).then(function (urls) {
        if (!Array.isArray(urls) || urls.length === 0) return;
        try { sessionStorage.setItem(HANDLED, "1"); } catch (e) { /* nothing to keep it in */ }
        follow(urls[0]);
      }, function () {});
    }
    // Only the first link of a delivery is followed.
    var handler = bridge.transformCallback(function (event) {
      var urls = event && event.payload;
      if (Array.isArray(urls) && urls.length > 0) follow(urls[0]);
    });
    bridge.invoke("plugin:event|listen", { event: "deep-link://new-url", target: { kind: "Any" }, handler: handler })
      .then(function () { window.folianDefaultPage.addService("links", "listening for opened links"); },
            function (failure) { window.folianDefaultPage.addService("links", "failed: " + failure); });
  }
})();
