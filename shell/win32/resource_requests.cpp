// The shell's pages in the web view: every request to a .localhost host passes the web view's
// resource filter, and the handler answers the asset protocol's host with the embedded pages (the
// same rules as every backend, shell/asset_server.hpp) and a registered protocol's host for that
// protocol. Requests to any other host go on to the network untouched.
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
  auto handler = ResourceHandler::make(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [&app, environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
        CoTaskString uri;
        if (FAILED(request->get_Uri(uri.put()))) return S_OK;
        const ResourceRoute route = resource_route(utf8(uri.get()), app.bridge().protocols());
        ComPtr<ICoreWebView2WebResourceResponse> answer;
        switch (route.kind) {
          case ResourceRoute::Kind::kNetwork:
            return S_OK;  // another host: not ours to answer
          case ResourceRoute::Kind::kAsset:
            if (auto served = serve_asset(app.context().assets, route.path)) {
              answer = response(environment.get(), served->body, 200, L"OK", served->mime_type);
            } else {
              answer = response(environment.get(), served.error(), 404, L"Not Found",
                                "text/plain; charset=utf-8");
            }
            break;
          case ResourceRoute::Kind::kProtocol:
            answer = response(environment.get(),
                              fmt::format("the protocol `{}` serves nothing here", route.protocol),
                              404, L"Not Found", "text/plain; charset=utf-8");
            break;
        }
        if (answer) args->put_Response(answer.get());
        return S_OK;
      });
  EventRegistrationToken token{};
  if (const HRESULT hr = record.view->add_WebResourceRequested(handler.get(), &token); FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  return {};
}

}  // namespace dovra::shell::win32
