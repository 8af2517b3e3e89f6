// Added to every document ahead of the bridge script: the bridge's post function over the web
// view's message port. Each document names itself with a random value made here at its start
// (kept in this closure): a request goes out as "<document>.<call id>:<request text>"; the host
// answers with "a<document>.<call id>:1<answer JSON>" or "a<document>.<call id>:0<failure JSON>",
// and hands the page a message as "e<message JSON>". An answer for another document (one the
// view showed before) settles nothing here. The function is taken by the bridge script and
// removed from the window right after it.
(function () {
  "use strict";
  var webview = window.chrome && window.chrome.webview;
  if (!webview || window.__DOVRA_BRIDGE__) return;
  // Everything the message handler uses is taken before any script of the page runs: the page
  // may replace the globals and the prototypes' methods later.
  var call = Function.prototype.call;
  function method(f) { return call.bind(f); }
  var post = webview.postMessage.bind(webview);
  var parse = JSON.parse;
  var toNumber = Number;
  var slice = method(String.prototype.slice);
  var indexOf = method(String.prototype.indexOf);
  var charAt = method(String.prototype.charAt);
  var get = method(Map.prototype.get);
  var set = method(Map.prototype.set);
  var remove = method(Map.prototype["delete"]);
  var stop = method(Event.prototype.stopImmediatePropagation);
  var pending = new Map();
  var nextCall = 1;

  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var documentId = "";
  for (var i = 0; i < words.length; i++) documentId += slice("0000000" + words[i].toString(16), -8);
  var answerPrefix = "a" + documentId + ".";

  // The runtime reports the top document's frames only: a frame inside a frame has no way to
  // the host, and its calls would wait for ever.
  var nested = window.top !== window && window.parent !== window.top;

  webview.addEventListener("message", function (event) {
    // Only what the runtime delivers: an event a page dispatches itself is never trusted (an own,
    // unforgeable property of every event).
    if (event.isTrusted !== true) return;
    var text = event.data;
    if (typeof text !== "string" || text.length < 2) return;
    var kind = charAt(text, 0);
    if (kind === "a") {
      // The bridge's answers are no business of the page's own listeners.
      stop(event);
      if (slice(text, 0, answerPrefix.length) !== answerPrefix) return;
      var rest = slice(text, answerPrefix.length);
      var colon = indexOf(rest, ":");
      var id = toNumber(slice(rest, 0, colon));
      var waiting = get(pending, id);
      if (!waiting) return;
      remove(pending, id);
      (charAt(rest, colon + 1) === "1" ? waiting.resolve : waiting.reject)(slice(rest, colon + 2));
    } else if (kind === "e") {
      stop(event);
      var bridge = window.__DOVRA_BRIDGE__;
      if (bridge) bridge.receive(parse(slice(text, 1)));
    }
  });
  Object.defineProperty(window, "__dovra_post", {
    configurable: true,
    value: function (message, resolve, reject) {
      if (nested) {
        reject('"the page bridge does not reach a frame inside another frame"');
        return;
      }
      var id = nextCall++;
      set(pending, id, { resolve: resolve, reject: reject });
      post(documentId + "." + id + ":" + message);
    }
  });
})();
