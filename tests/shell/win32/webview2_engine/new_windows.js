// NewWindowRequested: a page's window.open or a link to another window. Chromium makes the new
// page first; it is held (waiting for the debugger) while the backend decides. Refused (handled,
// no new window): it is let go and closed. Not handled: it stays open as the runtime's own
// window would (without a controller: nothing of the program sees it).
"use strict";

function install(session) {
  const opened = [];  // Page.windowOpen {url, userGesture}, in order
  session.onEvent("Page.windowOpen", (p) => {
    opened.push(p);
  });

  session.newWindowOpened = async (p) => {
    const info = p.targetInfo;
    const view = session.views.find((v) => v.mainFrameId === info.openerId) ||
      session.views.find((v) => v.frames.has(info.openerId));
    const resume = () => session.sendQuietly("Runtime.runIfWaitingForDebugger", {}, p.sessionId);
    if (!view) return resume();
    // The URL asked for comes with the opener's Page.windowOpen, which may follow the attach.
    for (let i = 0; i < 20 && opened.length === 0; ++i) await new Promise((r) => setTimeout(r, 25));
    const asked = opened.shift() || { url: info.url, userGesture: false };
    const reply = await session.tell("new_window",
      { view: view.number, uri: asked.url, user_initiated: !!asked.userGesture });
    await resume();
    if (reply && reply.handled && !reply.new_window) {
      await session.sendQuietly("Target.closeTarget", { targetId: info.targetId });
      session.note("engine_window_refused", { uri: asked.url });
    } else {
      session.note("engine_window_left_open", { uri: asked.url });
    }
    return undefined;
  };
}

module.exports = { install };
