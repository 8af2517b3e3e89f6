// Resource requests: AddWebResourceRequestedFilter as Fetch interception patterns, each paused
// request raised as WebResourceRequested through the stand-in (which matches it against the
// filters as the runtime does) and answered with the backend's response, or let go on to the
// network. Every top-level document request is paused too, to raise NavigationStarting first.
// Origins the test serves from loopback (`serve`) are answered by fetching from there.
"use strict";

// Chromium's resource types as COREWEBVIEW2_WEB_RESOURCE_CONTEXT.
const kContexts = {
  Document: 1, Stylesheet: 2, Image: 3, Media: 4, Font: 5, Script: 6, XHR: 7, Fetch: 8,
  TextTrack: 9, EventSource: 10, WebSocket: 11, Manifest: 12, SignedExchange: 13, Ping: 14,
  CSPViolationReport: 15, Other: 16,
};
const kTypes = Object.fromEntries(Object.entries(kContexts).map(([type, n]) => [n, type]));

// Node's errors when the served origin cannot be reached, as Chromium's.
function failureReason(error) {
  const code = error?.cause?.code || error?.code || "";
  if (code === "ECONNREFUSED") return "ConnectionRefused";
  if (code === "ENOTFOUND" || code === "EAI_AGAIN") return "NameNotResolved";
  if (code === "ECONNRESET") return "ConnectionReset";
  if (code === "ETIMEDOUT") return "TimedOut";
  return "Failed";
}

function install(session) {
  const serve = session.options.serve || {};

  const patterns = (view) => [
    { urlPattern: "*", resourceType: "Document", requestStage: "Request" },
    ...(view.filters || []).map((f) => ({
      urlPattern: f.uri, requestStage: "Request",
      ...(f.context ? { resourceType: kTypes[f.context] } : {}),
    })),
    ...Object.keys(serve).map((origin) => ({ urlPattern: `${origin}/*`, requestStage: "Request" })),
  ];
  session.enableFetch = (view, sessionId) =>
    session.send("Fetch.enable", { patterns: patterns(view) }, sessionId);
  const refresh = (view) => {
    for (const sessionId of view.sessions.keys()) session.sendQuietly("Fetch.enable", { patterns: patterns(view) }, sessionId);
  };
  // The test's `serve` {serve: {origin: "http://host:port"}}: origins served from elsewhere from
  // now on (a host that comes back).
  session.onTestCommand("serve", async (line) => {
    Object.assign(serve, line.serve || {});
    for (const view of session.views) refresh(view);
    return {};
  });
  session.onRecord("filter_added", async (record, view) => {
    if (!view) return;
    view.filters = [...(view.filters || []), { uri: record.uri, context: record.context }];
    refresh(view);
  });
  session.onRecord("filter_removed", async (record, view) => {
    if (!view) return;
    view.filters = (view.filters || []).filter((f) => f.uri !== record.uri || f.context !== record.context);
    refresh(view);
  });

  const fulfil = (sessionId, requestId, response) => session.sendQuietly("Fetch.fulfillRequest", {
    requestId, responseCode: response.status, responsePhrase: response.reason || undefined,
    responseHeaders: response.headers.map(([name, value]) => ({ name, value })),
    body: response.body,
  }, sessionId);
  const goOn = (sessionId, requestId) => session.sendQuietly("Fetch.continueRequest", { requestId }, sessionId);

  // A request to an origin the test serves: fetched from its loopback server.
  const fromLoopback = async (sessionId, p, origin) => {
    const url = serve[origin] + p.request.url.slice(origin.length);
    try {
      const headers = { ...p.request.headers };
      delete headers.Host;
      delete headers.host;
      const answer = await fetch(url, {
        method: p.request.method, headers, body: p.request.postData, redirect: "manual",
      });
      const body = Buffer.from(await answer.arrayBuffer());
      const responseHeaders = [];
      answer.headers.forEach((value, name) => {
        if (!/^(content-encoding|content-length|transfer-encoding|connection)$/i.test(name)) {
          responseHeaders.push([name, value]);
        }
      });
      await fulfil(sessionId, p.requestId, {
        status: answer.status, reason: answer.statusText, headers: responseHeaders,
        body: body.toString("base64"),
      });
    } catch (e) {
      await session.sendQuietly("Fetch.failRequest",
        { requestId: p.requestId, errorReason: failureReason(e) }, sessionId);
    }
  };

  session.onEvent("Fetch.requestPaused", async (p, sessionId, view) => {
    if (!view) return goOn(sessionId, p.requestId);
    const topDocument = p.resourceType === "Document" && p.frameId === view.mainFrameId;
    if (topDocument && session.isHeld(p.request.url)) {
      session.note("engine_held", { uri: p.request.url });
      return session.sendQuietly("Fetch.failRequest", { requestId: p.requestId, errorReason: "Aborted" }, sessionId);
    }
    let cancelled = false;
    if (topDocument) {
      ({ cancelled } = await session.navigationStarting(view, p.request.url, {
        networkId: p.networkId, redirected: !!p.redirectedRequestId,
      }));
    } else if (p.resourceType === "Document") {
      // A frame's document: FrameNavigationStarting, and the frame's own NavigationStarting for
      // a frame of the top document.
      const frame = view.frames.get(p.frameId);
      const number = frame && frame.parentId === view.mainFrameId ? await frame.numberReady : undefined;
      const reply = await session.tell("frame_navigation", {
        view: view.number, uri: p.request.url, load: false, ...(number ? { frame: number } : {}),
      });
      cancelled = !!(reply && reply.cancelled);
    }
    if (cancelled) {
      return session.sendQuietly("Fetch.failRequest", { requestId: p.requestId, errorReason: "Aborted" }, sessionId);
    }
    const uri = p.request.url + (p.request.urlFragment || "");
    const reply = await session.tell("request", {
      view: view.number, uri, method: p.request.method, headers: p.request.headers,
      context: kContexts[p.resourceType] || kContexts.Other,
    });
    if (reply && reply.matched && reply.response) return fulfil(sessionId, p.requestId, reply.response);
    const origin = Object.keys(serve).find((o) => p.request.url.startsWith(`${o}/`));
    if (origin !== undefined) return fromLoopback(sessionId, p, origin);
    return goOn(sessionId, p.requestId);
  });
}

module.exports = { install };
