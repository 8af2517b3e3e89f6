// DownloadStarting: a top-level navigation whose answer is a file. Chromium saves downloads into
// the fresh home's Downloads folder and reports each (Browser.downloadWillBegin); one that starts
// in a view's top frame raises DownloadStarting through the stand-in, and one the backend
// cancelled is cancelled. The navigation then completes as failed with CONNECTION_ABORTED, as the
// runtime reports a navigation that became a download, whatever Chromium reports of its request.
"use strict";

const { kStatus } = require("./navigation.js");

function install(session) {
  session.sendQuietly("Browser.setDownloadBehavior",
    { behavior: "allowAndName", downloadPath: session.browser.downloads, eventsEnabled: true });

  session.onEvent("Browser.downloadWillBegin", async (p) => {
    const view = session.views.find((v) => v.mainFrameId === p.frameId);
    if (!view) return;
    const navigation = view.navigation;
    const reply = await session.tell("download_starting", { view: view.number, uri: p.url });
    const cancelled = !!(reply && reply.cancel);
    if (cancelled) await session.sendQuietly("Browser.cancelDownload", { guid: p.guid });
    session.note("engine_download", { uri: p.url, cancelled });
    if (navigation) {
      session.completeNavigation(view, navigation, false, kStatus.CONNECTION_ABORTED, "download");
    }
  });
}

module.exports = { install };
