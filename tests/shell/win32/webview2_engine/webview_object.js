// window.chrome.webview in every document, before the page's own scripts and before the scripts
// the backend adds: postMessage to the host over the engine's binding, and the host's messages
// as "message" events with event.data. They come through a MessageChannel of this closure, so
// that they are trusted events as the runtime's are (their source is null). %BINDING% and
// %DELIVER% are filled in by messages.js.
(function () {
  "use strict";
  var post = globalThis["%BINDING%"];
  if (typeof post !== "function") return;
  delete globalThis["%BINDING%"];
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var channel = new MessageChannel();
  var outbound = channel.port1;
  var target = channel.port2;
  target.start();
  var webview = {};
  Object.defineProperties(webview, {
    postMessage: {
      enumerable: true,
      value: function postMessage(message) {
        if (arguments.length === 0) throw new TypeError("postMessage: a message is required");
        if (typeof message === "string") {
          post(stringify({ text: message }));
          return;
        }
        var json = stringify(message);
        if (json === undefined) throw new TypeError("postMessage: the message cannot be serialised");
        post(stringify({ json: json }));
      }
    },
    addEventListener: {
      enumerable: true,
      value: function addEventListener(type, listener, options) {
        target.addEventListener(type, listener, options);
      }
    },
    removeEventListener: {
      enumerable: true,
      value: function removeEventListener(type, listener, options) {
        target.removeEventListener(type, listener, options);
      }
    }
  });
  // The top document's end of loading, for NavigationCompleted: its ready state "complete" (only
  // the browser's own event counts). A document whose loading was stopped gets there without a
  // load event.
  if (window === window.top) {
    document.addEventListener("readystatechange", function loaded(event) {
      if (!event.isTrusted || document.readyState !== "complete") return;
      document.removeEventListener("readystatechange", loaded);
      post(stringify({ loaded: true }));
    });
  }
  var chrome = window.chrome;
  if (!chrome) {
    chrome = {};
    Object.defineProperty(window, "chrome", { value: chrome, configurable: true, writable: true });
  }
  Object.defineProperty(chrome, "webview", { value: webview, enumerable: true });
  Object.defineProperty(window, "%DELIVER%", {
    value: function (kind, text) {
      outbound.postMessage(kind === "json" ? parse(text) : text);
    }
  });
})();
