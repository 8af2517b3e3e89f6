// Targets and frames: a Chromium page per controller, the out-of-process frames' sessions, the
// frame tree with the stand-in's frame numbers, and each frame's main-world execution context.
"use strict";

const kBinding = "__dovraWebViewPost";

class View {
  constructor(number) {
    this.number = number;          // the stand-in's view number
    this.sessionId = undefined;    // the page's DevTools session
    this.mainFrameId = undefined;  // the page's target id
    this.sessions = new Map();     // session id -> {scriptIds: Map(stand-in script id -> identifier)}
    this.frames = new Map();       // frame id -> {id, parentId, url, name, context, number}
    this.contexts = new Map();     // "session:context id" -> frame id
    this.scripts = [];             // [{id, script}] from AddScriptToExecuteOnDocumentCreated
    this.bounds = undefined;
    this.pageReady = new Promise((resolve) => { this.onPageReady = resolve; });
  }

  // The stand-in's frame number of a frame of the top document (FrameCreated reports only
  // those), resolved once FrameCreated was raised.
  frameByNumber(number) {
    for (const frame of this.frames.values()) if (frame.number === number) return frame;
    return undefined;
  }
  mainFrame() {
    return this.frames.get(this.mainFrameId);
  }
}

function frameEntry(view, id, parentId) {
  let frame = view.frames.get(id);
  if (!frame) {
    frame = { id, parentId, url: "about:blank", name: "", context: undefined, number: undefined,
      numberReady: undefined };
    view.frames.set(id, frame);
  }
  return frame;
}

// The domains, the scripts and the binding of a page's or an out-of-process frame's session,
// before its documents run; then it is let go if it waits.
async function setUpSession(session, view, sessionId, waiting) {
  view.sessions.set(sessionId, { scriptIds: new Map() });
  session.viewBySession.set(sessionId, view);
  const send = (method, params) => session.send(method, params, sessionId);
  const calls = [
    send("Runtime.addBinding", { name: kBinding }),
    send("Page.enable"),
    send("Page.addScriptToEvaluateOnNewDocument", { source: session.webviewScript }),
    ...view.scripts.map((s) => addScript(session, view, sessionId, s)),
    send("Network.enable"),
    session.enableFetch(view, sessionId),
    send("Runtime.enable"),
    send("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }),
  ];
  await Promise.all(calls);
  if (waiting) await send("Runtime.runIfWaitingForDebugger");
}

async function addScript(session, view, sessionId, script) {
  const added = await session.send("Page.addScriptToEvaluateOnNewDocument",
    { source: script.script }, sessionId);
  view.sessions.get(sessionId)?.scriptIds.set(script.id, added.identifier);
}

function install(session) {
  session.kBinding = kBinding;
  const freePages = [];   // page targets not yet given to a controller
  const wantingPages = [];

  // Every page target: the one Chromium starts with, those made for later controllers.
  session.onEvent("Target.attachedToTarget", (p, parentSession) => {
    const info = p.targetInfo;
    if (parentSession) {
      const view = session.viewBySession.get(parentSession);
      if (view && info.type === "iframe") return setUpSession(session, view, p.sessionId, p.waitingForDebugger);
      if (view && info.type === "page" && info.openerId) return session.newWindowOpened(p);
      if (p.waitingForDebugger) return session.sendQuietly("Runtime.runIfWaitingForDebugger", {}, p.sessionId);
      return undefined;
    }
    if (info.type !== "page") {
      if (p.waitingForDebugger) return session.sendQuietly("Runtime.runIfWaitingForDebugger", {}, p.sessionId);
      return undefined;
    }
    if (info.openerId) return session.newWindowOpened(p);
    const page = { sessionId: p.sessionId, targetId: info.targetId, waiting: p.waitingForDebugger };
    if (wantingPages.length > 0) wantingPages.shift()(page);
    else freePages.push(page);
    return undefined;
  });
  session.onEvent("Target.detachedFromTarget", (p) => {
    const view = session.viewBySession.get(p.sessionId);
    if (!view) return;
    session.viewBySession.delete(p.sessionId);
    view.sessions.delete(p.sessionId);
    for (const [key, frameId] of view.contexts) {
      if (key.startsWith(`${p.sessionId}:`)) {
        view.contexts.delete(key);
        const frame = view.frames.get(frameId);
        if (frame && frame.context && frame.context.sessionId === p.sessionId) frame.context = undefined;
      }
    }
  });
  session.send("Target.setAutoAttach", { autoAttach: true, waitForDebuggerOnStart: true, flatten: true })
    .catch(() => {});

  // DocumentTitleChanged: the page target's title as Chromium has it (the URL for a document
  // without one).
  session.sendQuietly("Target.setDiscoverTargets", { discover: true });
  session.onEvent("Target.targetInfoChanged", (p) => {
    const view = session.views.find((v) => v.mainFrameId === p.targetInfo.targetId);
    if (!view || view.title === p.targetInfo.title) return undefined;
    view.title = p.targetInfo.title;
    return session.tell("document_title", { view: view.number, title: view.title });
  });

  const takePage = () => {
    if (freePages.length > 0) return Promise.resolve(freePages.shift());
    session.sendQuietly("Target.createTarget", { url: "about:blank" });
    return new Promise((resolve) => wantingPages.push(resolve));
  };

  // A controller: a page of its own.
  session.onRecord("controller_created", async (record) => {
    if (record.result !== 0) return;
    const view = new View(session.views.length + 1);
    session.views.push(view);
    const page = await takePage();
    view.sessionId = page.sessionId;
    view.mainFrameId = page.targetId;
    frameEntry(view, page.targetId, undefined);
    await setUpSession(session, view, page.sessionId, page.waiting);
    view.onPageReady();
  });
  session.onRecord("controller_closed", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    session.sendQuietly("Target.closeTarget", { targetId: view.mainFrameId });
  });

  // AddScriptToExecuteOnDocumentCreated / RemoveScriptToExecuteOnDocumentCreated.
  session.onRecord("script_added", async (record, view) => {
    if (!view) return;
    const script = { id: record.id, script: record.script };
    view.scripts.push(script);
    for (const sessionId of view.sessions.keys()) addScript(session, view, sessionId, script);
  });
  session.onRecord("script_removed", (record, view) => {
    if (!view) return;
    view.scripts = view.scripts.filter((s) => s.id !== record.id);
    for (const [sessionId, s] of view.sessions) {
      const identifier = s.scriptIds.get(record.id);
      if (identifier !== undefined) {
        session.sendQuietly("Page.removeScriptToEvaluateOnNewDocument", { identifier }, sessionId);
      }
    }
  });

  // Frames: FrameCreated for the top document's own frames, when they are made; their new
  // documents (ContentLoading, the source); Destroyed when they are removed. A frame that moves
  // to a process of its own is detached with reason "swap" and lives on in the new session.
  session.onEvent("Page.frameAttached", (p, sessionId, view) => {
    if (!view || view.frames.has(p.frameId)) return;
    const frame = frameEntry(view, p.frameId, p.parentFrameId);
    if (p.parentFrameId !== view.mainFrameId) return;
    frame.numberReady = session.tell("frame", { view: view.number, name: "", source: "about:blank" })
      .then((reply) => {
        frame.number = reply ? reply.frame : undefined;
        return frame.number;
      });
  });
  session.onEvent("Page.frameNavigated", async (p, sessionId, view) => {
    if (!view) return;
    const f = p.frame;
    const frame = frameEntry(view, f.id, f.parentId);
    frame.url = f.url + (f.urlFragment || "");
    frame.name = f.name || "";
    if (f.id === view.mainFrameId) {
      const errorPage = frame.url.startsWith("chrome-error:");
      const navigationId = session.navigationCommitted(view, errorPage, f.loaderId);
      await session.tell("content_loading", { view: view.number, navigation_id: navigationId,
        error_page: errorPage });
    } else if (frame.numberReady) {
      const number = await frame.numberReady;
      if (number !== undefined) {
        await session.tell("frame_navigated", { frame: number, source: frame.url, name: frame.name,
          error_page: frame.url.startsWith("chrome-error:") });
      }
    }
  });
  session.onEvent("Page.frameDetached", async (p, sessionId, view) => {
    if (!view || p.reason === "swap") return;
    const frame = view.frames.get(p.frameId);
    if (!frame) return;
    view.frames.delete(p.frameId);
    if (frame.numberReady) {
      const number = await frame.numberReady;
      if (number !== undefined) await session.tell("destroy_frame", { frame: number });
    }
  });

  // Each frame's main world, where the page's scripts and window.chrome.webview live.
  session.onEvent("Runtime.executionContextCreated", (p, sessionId, view) => {
    const aux = p.context.auxData || {};
    if (!view || !aux.isDefault || !aux.frameId) return;
    view.contexts.set(`${sessionId}:${p.context.id}`, aux.frameId);
    frameEntry(view, aux.frameId, undefined).context = { sessionId, id: p.context.id };
  });
  session.onEvent("Runtime.executionContextDestroyed", (p, sessionId, view) => {
    if (!view) return;
    const key = `${sessionId}:${p.executionContextId}`;
    const frame = view.frames.get(view.contexts.get(key));
    view.contexts.delete(key);
    if (frame && frame.context && frame.context.id === p.executionContextId &&
        frame.context.sessionId === sessionId) frame.context = undefined;
  });
  session.onEvent("Runtime.executionContextsCleared", (p, sessionId, view) => {
    if (!view) return;
    for (const [key, frameId] of view.contexts) {
      if (!key.startsWith(`${sessionId}:`)) continue;
      view.contexts.delete(key);
      const frame = view.frames.get(frameId);
      if (frame && frame.context && frame.context.sessionId === sessionId) frame.context = undefined;
    }
  });

  // The engine's own commands. `evaluate` {expression, view?, frame?}: runs in the top document
  // (or the stand-in's frame number), the promise awaited; {value} or {error}.
  session.onTestCommand("evaluate", async (command) => {
    const view = session.viewOf(command);
    if (!view) throw new Error("no web view yet");
    await view.pageReady;
    const frame = command.frame === undefined ? view.mainFrame() : view.frameByNumber(command.frame);
    if (!frame || !frame.context) throw new Error("the frame has no document yet");
    const result = await session.send("Runtime.evaluate", {
      expression: command.expression, contextId: frame.context.id, awaitPromise: true,
      returnByValue: true, userGesture: !!command.user_gesture,
    }, frame.context.sessionId);
    if (result.exceptionDetails) {
      return { error: result.exceptionDetails.exception?.description || result.exceptionDetails.text };
    }
    return { value: result.result.value === undefined ? null : result.result.value };
  });
  // `page` {view?}: the page's URL and its frames as Chromium has them.
  session.onTestCommand("page", async (command) => {
    const view = session.viewOf(command);
    if (!view) throw new Error("no web view yet");
    await view.pageReady;
    const frames = [...view.frames.values()].map((f) => ({
      url: f.url, name: f.name, number: f.number ?? null, top: f.id === view.mainFrameId,
      parent_is_top: f.parentId === view.mainFrameId,
    }));
    return { url: view.mainFrame()?.url ?? null, frames };
  });
}

module.exports = { install, View };
