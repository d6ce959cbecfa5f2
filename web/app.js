// Shows what the page can learn about the host without any native service: the
// User-Agent the host sets ("FolianDesktop/<version> <os> <os version> <platform>_<arch>")
// and the origin it is served from. Services that answer through the bridge can
// add themselves to the list with window.folianDefaultPage.addService(name, text); inside the
// host the page asks a few of them itself.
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
  var facts = window.__FOLIAN_OS__;
  if (facts) window.folianDefaultPage.addService("os facts", JSON.stringify(facts));
})();
