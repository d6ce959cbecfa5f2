// Shows what the page can learn about the host without any native service: the
// User-Agent the host sets ("FolianDesktop/<version> <os> <os version> <platform>_<arch>")
// and the origin it is served from. Services that answer through the bridge can
// add themselves to the list with window.folianDefaultPage.addService(name, text).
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
})();
