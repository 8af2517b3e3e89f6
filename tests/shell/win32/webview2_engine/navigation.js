// Navigation of the top document: Navigate, NavigateToString, Reload and Stop; NavigationStarting
// (with its cancel) raised when Chromium asks for the document, NavigationCompleted when it has
// loaded or failed, with the web error status its network error maps to.
"use strict";

// COREWEBVIEW2_WEB_ERROR_STATUS
const kStatus = {
  UNKNOWN: 0, CERTIFICATE_COMMON_NAME_IS_INCORRECT: 1, CERTIFICATE_EXPIRED: 2,
  CLIENT_CERTIFICATE_CONTAINS_ERRORS: 3, CERTIFICATE_REVOKED: 4, CERTIFICATE_IS_INVALID: 5,
  SERVER_UNREACHABLE: 6, TIMEOUT: 7, ERROR_HTTP_INVALID_SERVER_RESPONSE: 8,
  CONNECTION_ABORTED: 9, CONNECTION_RESET: 10, DISCONNECTED: 11, CANNOT_CONNECT: 12,
  HOST_NAME_NOT_RESOLVED: 13, OPERATION_CANCELED: 14, REDIRECT_FAILED: 15, UNEXPECTED_ERROR: 16,
  VALID_AUTHENTICATION_CREDENTIALS_REQUIRED: 17, VALID_PROXY_AUTHENTICATION_REQUIRED: 18,
};

const kNetErrors = {
  "net::ERR_NAME_NOT_RESOLVED": kStatus.HOST_NAME_NOT_RESOLVED,
  "net::ERR_NAME_RESOLUTION_FAILED": kStatus.HOST_NAME_NOT_RESOLVED,
  "net::ERR_CONNECTION_REFUSED": kStatus.CANNOT_CONNECT,
  "net::ERR_CONNECTION_FAILED": kStatus.CANNOT_CONNECT,
  "net::ERR_ADDRESS_UNREACHABLE": kStatus.SERVER_UNREACHABLE,
  "net::ERR_ADDRESS_INVALID": kStatus.CANNOT_CONNECT,
  "net::ERR_CONNECTION_RESET": kStatus.CONNECTION_RESET,
  "net::ERR_CONNECTION_CLOSED": kStatus.CONNECTION_RESET,
  "net::ERR_EMPTY_RESPONSE": kStatus.ERROR_HTTP_INVALID_SERVER_RESPONSE,
  "net::ERR_INVALID_RESPONSE": kStatus.ERROR_HTTP_INVALID_SERVER_RESPONSE,
  "net::ERR_INVALID_HTTP_RESPONSE": kStatus.ERROR_HTTP_INVALID_SERVER_RESPONSE,
  "net::ERR_CONNECTION_ABORTED": kStatus.CONNECTION_ABORTED,
  "net::ERR_ABORTED": kStatus.CONNECTION_ABORTED,
  "net::ERR_TIMED_OUT": kStatus.TIMEOUT,
  "net::ERR_CONNECTION_TIMED_OUT": kStatus.TIMEOUT,
  "net::ERR_INTERNET_DISCONNECTED": kStatus.DISCONNECTED,
  "net::ERR_NETWORK_CHANGED": kStatus.DISCONNECTED,
  "net::ERR_TOO_MANY_REDIRECTS": kStatus.REDIRECT_FAILED,
  "net::ERR_UNSAFE_REDIRECT": kStatus.REDIRECT_FAILED,
  "net::ERR_INVALID_REDIRECT": kStatus.REDIRECT_FAILED,
  "net::ERR_CERT_COMMON_NAME_INVALID": kStatus.CERTIFICATE_COMMON_NAME_IS_INCORRECT,
  "net::ERR_CERT_DATE_INVALID": kStatus.CERTIFICATE_EXPIRED,
  "net::ERR_CERT_REVOKED": kStatus.CERTIFICATE_REVOKED,
  "net::ERR_CERT_AUTHORITY_INVALID": kStatus.CERTIFICATE_IS_INVALID,
  "net::ERR_CERT_INVALID": kStatus.CERTIFICATE_IS_INVALID,
  "net::ERR_BAD_SSL_CLIENT_AUTH_CERT": kStatus.CLIENT_CERTIFICATE_CONTAINS_ERRORS,
  "net::ERR_PROXY_AUTH_REQUESTED": kStatus.VALID_PROXY_AUTHENTICATION_REQUIRED,
};

function webErrorStatus(errorText) {
  if (errorText in kNetErrors) return kNetErrors[errorText];
  if (errorText.startsWith("net::ERR_CERT_")) return kStatus.CERTIFICATE_IS_INVALID;
  return kStatus.UNKNOWN;
}

function isNetworkScheme(uri) {
  return /^https?:/i.test(uri);
}

function install(session) {
  const held = session.options.hold || [];
  // A held navigation (the test's `hold`, as the Linux test program's held navigation): the
  // document request is dropped before anything is raised; the page stays where it is.
  session.isHeld = (uri) => held.some((prefix) => uri.startsWith(prefix));

  // A view's navigations: `navigation`, the one whose document has not come yet ({id (the
  // stand-in's), networkId, uri, local?, html?}), which a newer one replaces; `loading`, the one
  // whose document came and is loading, which completes when it has loaded (a newer navigation
  // cancelled meanwhile leaves it be).
  const complete = (view, navigation, success, status, why) => {
    if (view.navigation === navigation) view.navigation = undefined;
    else if (view.loading === navigation) view.loading = undefined;
    else return;
    session.tell("navigation_completed",
      { view: view.number, navigation_id: navigation.id, success, error: status, why });
  };
  session.completeNavigation = complete;
  // The top frame has a new document (`loaderId`, Chromium's id of the document's load, which is
  // its request's id for a document from the network): the navigation in flight has committed,
  // when it is that document's. A document that was still loading is gone without having loaded.
  // An error page is the navigation's own and leaves it to its failure (Network.loadingFailed).
  // Gives the stand-in's id of the navigation the document belongs to, or 0.
  session.navigationCommitted = (view, errorPage, loaderId) => {
    if (view.loading) complete(view, view.loading, false, kStatus.CONNECTION_ABORTED, "replaced");
    const navigation = view.navigation;
    if (!navigation) return 0;
    if (errorPage) return navigation.id;
    if (navigation.networkId !== undefined && loaderId !== navigation.networkId) return 0;
    view.navigation = undefined;
    view.loading = navigation;
    return navigation.id;
  };

  // NavigationStarting for a top-level document; {cancelled}.
  session.navigationStarting = async (view, uri, details = {}) => {
    const reply = await session.tell("navigation", {
      view: view.number, uri, user_initiated: !!details.userInitiated,
      redirected: !!details.redirected, complete: false,
    });
    if (!reply) return { cancelled: false };
    // A navigation still in flight is replaced: it ends as Chromium ends it (loadingFailed).
    if (reply.cancelled) return { cancelled: true };
    view.navigation = { id: reply.navigation_id, networkId: details.networkId, uri };
    return { cancelled: false };
  };

  session.onRecord("navigate", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    // Not even started: in Chromium a new navigation would cancel the one in flight.
    if (session.isHeld(record.uri)) {
      session.note("engine_held", { uri: record.uri });
      return;
    }
    if (!isNetworkScheme(record.uri)) {
      // No request goes to the network: NavigationStarting is raised here.
      const { cancelled } = await session.navigationStarting(view, record.uri);
      if (cancelled) return;
      view.navigation.local = true;
    }
    const result = await session.sendQuietly("Page.navigate", { url: record.uri }, view.sessionId);
    if (result && result.errorText && view.navigation && view.navigation.local) {
      complete(view, view.navigation, false, webErrorStatus(result.errorText), result.errorText);
    }
  });

  // NavigateToString: an about:blank document whose content is the text.
  session.onRecord("navigate_to_string", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    const { cancelled } = await session.navigationStarting(view, "about:blank");
    if (cancelled) return;
    const navigation = view.navigation;
    if (!navigation) return;
    navigation.local = true;
    navigation.html = record.html;
    await session.sendQuietly("Page.navigate", { url: "about:blank" }, view.sessionId);
    await session.sendQuietly("Page.setDocumentContent",
      { frameId: view.mainFrameId, html: record.html }, view.sessionId);
    complete(view, navigation, true, kStatus.UNKNOWN, "loaded");
  });

  session.onRecord("reload", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    session.sendQuietly("Page.reload", {}, view.sessionId);
  });
  session.onRecord("stop", async (record, view) => {
    if (!view) return;
    await view.pageReady;
    session.sendQuietly("Page.stopLoading", {}, view.sessionId);
  });

  // The top document has loaded: its window's load event, as webview_object.js reports it.
  // (Chromium's Page.loadEventFired does not come for a document that started another navigation
  // before its load, when that navigation was then cancelled.)
  session.documentLoaded = (view) => {
    if (!view.loading || view.loading.html !== undefined) return;
    complete(view, view.loading, true, kStatus.UNKNOWN, "loaded");
  };
  // The top document's request failed: refused, not found, replaced by another navigation
  // (canceled), or turned into a download.
  session.onEvent("Network.loadingFailed", (p, sessionId, view) => {
    if (!view || sessionId !== view.sessionId || !view.navigation) return;
    if (p.requestId !== view.navigation.networkId || p.type !== "Document") return;
    const status = p.canceled ? kStatus.CONNECTION_ABORTED : webErrorStatus(p.errorText);
    complete(view, view.navigation, false, status, p.errorText + (p.canceled ? " (canceled)" : ""));
  });
}

module.exports = { install, webErrorStatus, kStatus };
