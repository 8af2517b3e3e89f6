// The picture: the controller's bounds as the page's viewport, its default background colour as
// the page's, and the page's screencast frames sent to the stand-in (`paint`), which draws them
// into the web view's child window.
"use strict";

function install(session) {
  const viewport = async (view) => {
    if (!view.bounds) return;
    await view.pageReady;
    const width = Math.max(1, view.bounds.right - view.bounds.left);
    const height = Math.max(1, view.bounds.bottom - view.bounds.top);
    await session.sendQuietly("Emulation.setDeviceMetricsOverride",
      { width, height, deviceScaleFactor: 1, mobile: false }, view.sessionId);
    if (!view.screencast) {
      view.screencast = true;
      // Headless pages count as hidden until brought to the front: no frames come before.
      await session.sendQuietly("Page.bringToFront", {}, view.sessionId);
      // While the page changes process (its first navigation) it has no active page to cast:
      // tried again a little later.
      for (let tries = 1; ; ++tries) {
        try {
          await session.send("Page.startScreencast",
            { format: "jpeg", quality: 90, everyNthFrame: 1 }, view.sessionId);
          break;
        } catch (e) {
          if (session.ended || tries === 50 || !/active page/.test(e.message)) {
            if (!session.ended) session.note("engine_error", { command: "Page.startScreencast", error: e.message });
            break;
          }
          await new Promise((r) => setTimeout(r, 100));
        }
      }
    }
  };
  session.onRecord("bounds", async (record, view) => {
    if (!view) return;
    view.bounds = { left: record.left, top: record.top, right: record.right, bottom: record.bottom };
    await viewport(view);
  });
  session.onRecord("background", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    await session.sendQuietly("Emulation.setDefaultBackgroundColorOverride",
      { color: { r: record.r, g: record.g, b: record.b, a: record.a / 255 } }, view.sessionId);
  });

  // One paint in flight a view; a frame that comes meanwhile replaces the one waiting.
  const paint = async (view) => {
    if (view.painting) return;
    view.painting = true;
    while (view.nextFrame) {
      const frame = view.nextFrame;
      view.nextFrame = undefined;
      await session.tell("paint", { view: view.number, jpeg: frame.data,
        width: frame.metadata.deviceWidth, height: frame.metadata.deviceHeight });
    }
    view.painting = false;
  };
  session.onEvent("Page.screencastFrame", (p, sessionId, view) => {
    session.sendQuietly("Page.screencastFrameAck", { sessionId: p.sessionId }, sessionId);
    if (!view || sessionId !== view.sessionId) return;
    view.nextFrame = p;
    paint(view);
  });
}

module.exports = { install };
