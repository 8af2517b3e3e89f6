// Web messages: the page's window.chrome.webview.postMessage raised as WebMessageReceived on the
// web view (top document) or on the frame (the top document's own frames), with the sending
// document's URL as Source; PostWebMessageAsString/AsJson delivered to the document of the target
// at the time of the call; ExecuteScript run in it; DevTools methods sent to its page.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

function install(session) {
  const deliver = `__dovraWebViewDeliver_${crypto.randomBytes(8).toString("hex")}`;
  session.webviewScript = fs.readFileSync(path.join(__dirname, "webview_object.js"), "utf8")
    .replaceAll("%BINDING%", session.kBinding).replaceAll("%DELIVER%", deliver);

  session.onEvent("Runtime.bindingCalled", async (p, sessionId, view) => {
    if (!view || p.name !== session.kBinding) return;
    const frame = view.frames.get(view.contexts.get(`${sessionId}:${p.executionContextId}`));
    if (!frame) return;
    const message = JSON.parse(p.payload);
    if (message.loaded) {
      if (frame.id === view.mainFrameId) session.documentLoaded(view);
      return undefined;
    }
    const command = { view: view.number, source: frame.url };
    if (message.text !== undefined) command.text = message.text;
    else command.json = message.json;
    if (frame.id === view.mainFrameId) return session.tell("message", command);
    const number = frame.numberReady ? await frame.numberReady : undefined;
    if (number === undefined) {
      // A frame below the first level: WebView2 raises nothing for it either.
      session.note("engine_message_not_raised", { source: frame.url });
      return undefined;
    }
    return session.tell("message", { ...command, frame: number });
  });

  // The document a post or a script goes to: "top" or a frame number, of the view.
  const documentOf = (view, target) =>
    target === "top" || target === undefined ? view.mainFrame() : view.frameByNumber(target);

  session.onRecord("post", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    const frame = documentOf(view, record.target);
    if (!frame || !frame.context) {
      session.note("engine_post_not_delivered", { target: record.target });
      return;
    }
    await session.sendQuietly("Runtime.evaluate", {
      expression: `window[${JSON.stringify(deliver)}](${JSON.stringify(record.kind)}, ${JSON.stringify(record.text)})`,
      contextId: frame.context.id,
    }, frame.context.sessionId);
  });

  session.onRecord("script_executed", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    const frame = documentOf(view, record.frame);
    if (!frame || !frame.context) return;
    await session.sendQuietly("Runtime.evaluate",
      { expression: record.script, contextId: frame.context.id, userGesture: true },
      frame.context.sessionId);
  });

  // CallDevToolsProtocolMethod (the editing commands' key events): the method in the page's own
  // session, as the runtime runs it on its page; the stand-in has completed the call already.
  session.onRecord("devtools_method", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    let parameters;
    try {
      parameters = JSON.parse(record.parameters);
    } catch (e) {
      session.note("engine_error", { error: `${record.method}: parameters are no JSON: ${e.message}` });
      return;
    }
    await session.sendQuietly(record.method, parameters, view.sessionId);
  });
}

module.exports = { install };
