// Added to every page at document start. Pages reach the host only through
// window.__DOVRA_BRIDGE__.invoke; the engine glue installs the native post function.
(function () {
  "use strict";
  if (window.__DOVRA_BRIDGE__) return;
  var key = "%BRIDGE_KEY%";
  var post = window.__dovra_post;
  // Taken before any script of the page runs: the page may replace the globals later.
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var PromiseType = Promise;
  var callbacks = new Map();
  var nextCallback = 1;

  function transformCallback(callback, once) {
    var id = nextCallback++;
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return callback && callback(data);
    });
    return id;
  }

  // The request text is put together here, so that the key never passes through anything the
  // page can reach (a replaced function, a toJSON or a getter of the arguments).
  function invoke(cmd, args) {
    return new PromiseType(function (resolve, reject) {
      if (typeof post !== "function") {
        reject("the page bridge is not available");
        return;
      }
      var argsText = args === undefined ? undefined : stringify(args);
      var message = '{"key":"' + key + '","cmd":' + stringify(toText(cmd)) +
                    ',"args":' + (argsText === undefined ? "{}" : argsText) + "}";
      post(message,
           function (text) { resolve(parse(text)); },
           function (text) { reject(parse(text)); });
    });
  }

  function Channel(onmessage) {
    this.onmessage = onmessage || function () {};
    var self = this;
    this.id = transformCallback(function (message) { self.onmessage(message); });
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };

  function receive(message) {
    if (message.kind === "event") {
      var handler = callbacks.get(message.handler);
      if (handler) handler({ event: message.event, id: message.id, payload: message.payload });
    } else if (message.kind === "channel") {
      invoke("plugin:__channel__|fetch", { channel: message.channel }).then(function (list) {
        var handler = callbacks.get(message.channel);
        if (handler) list.forEach(function (item) { handler(item); });
      });
    }
  }

  function listen(event, handler) {
    return invoke("plugin:event|listen", {
      event: event, target: { kind: "Any" }, handler: transformCallback(handler)
    }).then(function (id) {
      return function () { return invoke("plugin:event|unlisten", { event: event, eventId: id }); };
    });
  }

  Object.defineProperty(window, "__DOVRA_BRIDGE__", {
    value: Object.freeze({ invoke: invoke, transformCallback: transformCallback, Channel: Channel,
                           listen: listen, receive: receive }),
    writable: false, configurable: false
  });
})();
