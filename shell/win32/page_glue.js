// Added to every document ahead of the bridge script: the bridge's post function over the web
// view's message port. A request goes out as "<call id>:<request text>"; the host answers with
// "a<call id>:1<answer JSON>" or "a<call id>:0<failure JSON>", and hands the page a message as
// "e<message JSON>". The function is taken by the bridge script and removed from the window
// right after it.
(function () {
  "use strict";
  var webview = window.chrome && window.chrome.webview;
  if (!webview || window.__DOVRA_BRIDGE__) return;
  // Taken before any script of the page runs.
  var post = webview.postMessage.bind(webview);
  var parse = JSON.parse;
  var pending = new Map();
  var nextCall = 1;
  webview.addEventListener("message", function (event) {
    var text = event.data;
    if (typeof text !== "string" || text.length < 2) return;
    if (text.charAt(0) === "a") {
      var colon = text.indexOf(":");
      var call = pending.get(Number(text.slice(1, colon)));
      if (!call) return;
      pending.delete(Number(text.slice(1, colon)));
      (text.charAt(colon + 1) === "1" ? call.resolve : call.reject)(text.slice(colon + 2));
    } else if (text.charAt(0) === "e") {
      var bridge = window.__DOVRA_BRIDGE__;
      if (bridge) bridge.receive(parse(text.slice(1)));
    }
  });
  Object.defineProperty(window, "__dovra_post", {
    configurable: true,
    value: function (message, resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      post(id + ":" + message);
    }
  });
})();
