// The shell's pages in the web view: every request to a .localhost host passes the web view's
// resource filter, and the handler answers the asset protocol's host with the embedded pages (the
// same rules as every backend, shell/asset_server.hpp) and a registered protocol's host for that
// protocol, on the view's scheme and default port; the same hosts in any other form are refused,
// and so is a request the handler cannot read, and navigations to them are cancelled. Requests to
// any other host go on to the network untouched.
#include "shell/win32/win32_private.hpp"

#include <shlwapi.h>

#include <fmt/format.h>

#include <string>

#include "shell/asset_server.hpp"

namespace dovra::shell::win32 {

namespace {

using ResourceHandler = Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>;

// The web view's answer: the body, its status and its headers (one "Name: value" a line).
ComPtr<ICoreWebView2WebResourceResponse> response(ICoreWebView2Environment* environment,
                                                  const std::string& body, int status,
                                                  const wchar_t* reason,
                                                  const std::string& content_type) {
  ComPtr<IStream> content = ComPtr<IStream>::adopt(SHCreateMemStream(
      reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  const std::wstring headers = wide("Content-Type: " + content_type);
  ComPtr<ICoreWebView2WebResourceResponse> made;
  environment->CreateWebResourceResponse(content.get(), status, reason, headers.c_str(),
                                         made.put());
  return made;
}

// The answer for a request to one of the shell's hosts; none for another host's.
ComPtr<ICoreWebView2WebResourceResponse> answer_for(const ResourceRoute& route, App& app,
                                                    ICoreWebView2Environment* environment,
                                                    bool https) {
  switch (route.kind) {
    case ResourceRoute::Kind::kNetwork:
      break;
    case ResourceRoute::Kind::kAsset:
      if (auto served = serve_asset(app.context().assets, route.path)) {
        return response(environment, served->body, 200, L"OK", served->mime_type);
      } else {
        return response(environment, served.error(), 404, L"Not Found",
                        "text/plain; charset=utf-8");
      }
    case ResourceRoute::Kind::kProtocol:
      return response(environment,
                      fmt::format("the protocol `{}` serves nothing here", route.protocol), 404,
                      L"Not Found", "text/plain; charset=utf-8");
    case ResourceRoute::Kind::kRefused:
      return response(environment,
                      fmt::format("`{}.localhost` is served on {} and its default port only",
                                  route.protocol, https ? "https" : "http"),
                      403, L"Forbidden", "text/plain; charset=utf-8");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> WebView2Backend::serve_protocols(App& app, WindowRecord& record) {
  for (const wchar_t* filter : kResourceFilters) {
    if (const HRESULT hr = record.view->AddWebResourceRequestedFilter(
            filter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        FAILED(hr)) {
      return std::unexpected(hresult_text(hr));
    }
  }
  ComPtr<ICoreWebView2Environment> environment = environment_;
  // The answer when a request cannot be read or an answer cannot be made: a request the filter
  // took is never left to the network. Made now, with no content, so that it needs nothing later.
  ComPtr<ICoreWebView2WebResourceResponse> refusal;
  if (const HRESULT hr =
          environment->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"", refusal.put());
      FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  auto handler = ResourceHandler::make(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [&app, environment, refusal, https = record.https](
          ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        CoTaskString uri;
        if (FAILED(args->get_Request(request.put())) || !request ||
            FAILED(request->get_Uri(uri.put()))) {
          return args->put_Response(refusal.get());
        }
        // A request that cannot be routed or answered is refused below.
        ResourceRoute route{.kind = ResourceRoute::Kind::kRefused};
        ComPtr<ICoreWebView2WebResourceResponse> answer;
        try {
          route = resource_route(utf8(uri.get()), app.bridge().protocols(), https);
          answer = answer_for(route, app, environment.get(), https);
        } catch (...) {
        }
        if (route.kind == ResourceRoute::Kind::kNetwork) return S_OK;  // not ours to answer
        return args->put_Response(answer ? answer.get() : refusal.get());
      });
  EventRegistrationToken token{};
  if (const HRESULT hr = record.view->add_WebResourceRequested(handler.get(), &token); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }

  // Navigations to the shell's hosts where they are not served: the top document's and any
  // frame's (a frame below a page that is not the shell's may not have its requests filtered).
  const auto guard = [&app, https = record.https](bool frame) {
    return StartingHandler::make(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [&app, https, frame](ICoreWebView2* view, ICoreWebView2NavigationStartingEventArgs* args) {
          CoTaskString uri, top;
          if (FAILED(args->get_Uri(uri.put())) || (frame && FAILED(view->get_Source(top.put())))) {
            return args->put_Cancel(TRUE);
          }
          if (refuses_navigation(utf8(uri.get()), app.bridge().protocols(), https, frame,
                                 frame ? utf8(top.get()) : std::string())) {
            return args->put_Cancel(TRUE);
          }
          return S_OK;
        });
  };
  if (const HRESULT hr = record.view->add_NavigationStarting(guard(false).get(), &token);
      FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  if (const HRESULT hr = record.view->add_FrameNavigationStarting(guard(true).get(), &token);
      FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  return {};
}

}  // namespace dovra::shell::win32
