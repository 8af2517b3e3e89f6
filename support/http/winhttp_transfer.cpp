// One request over WinHTTP. Certificates are checked against the Windows trust store by the
// system's chain verification; WinHTTP's own proxy settings, redirects, cookies and automatic
// logon are all off, since the client applies its own rules (http.cpp) to every hop.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/http/transfer.hpp"

namespace dovra::http::detail {

// WinHTTP keeps nothing per client.
struct TransportSetup {};

namespace {

// The most read at once: large reads keep the per-chunk cost low on fast downloads.
constexpr DWORD kReadSize = 512 * 1024;
// How often a waiting call checks the deadline and ClientOptions::cancelled.
constexpr std::chrono::milliseconds kWatchInterval{25};

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

// Header bytes as the wide text WinHTTP takes: one character per byte, which it sends back as
// that byte.
std::wstring widen_bytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

// Response header text from WinHTTP: characters up to U+00FF as the bytes they came from, any
// other one as UTF-8.
std::string narrow_bytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c < 0x100) {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[8];
      const int length =
          WideCharToMultiByte(CP_UTF8, 0, &c, 1, buffer, sizeof buffer, nullptr, nullptr);
      out.append(buffer, static_cast<std::size_t>(std::max(length, 0)));
    }
  }
  return out;
}

// The system's text for a WinHTTP or Windows error number.
std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = 0;
  const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  for (const DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                FORMAT_MESSAGE_IGNORE_INSERTS |
                                (winhttp != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0),
                            winhttp, code, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length != 0) break;
  }
  std::string text;
  if (length != 0 && buffer != nullptr) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' ||
                             view.back() == L'.')) {
      view.remove_suffix(1);
    }
    text = narrow_bytes(view);
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) return fmt::format("WinHTTP error {}", code);
  return fmt::format("{} (WinHTTP error {})", text, code);
}

struct HandleClose {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// Closes the request handle when the deadline passes or the owner cancels, which makes a
// WinHTTP call that waits for the network return at once with an error. A handle it closed is
// released when it goes.
class Watchdog {
 public:
  Watchdog(Handle& request, std::optional<Clock::time_point> deadline,
           const std::function<bool()>& cancelled)
      : request_(request), deadline_(deadline), cancelled_(cancelled) {
    if (deadline_ || cancelled_) thread_ = std::thread([this] { watch(); });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    stop();
    if (fired_) (void)request_.release();
  }

  // Ends the watch; afterwards fired() tells whether and why the watchdog closed the handle.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<Failure::Cause> fired() const { return fired_; }
  // Whether the handle is closed already, safe to ask while the watch goes on. WinHTTP hands out
  // a closed handle's number again, so no call may use it after this says true.
  bool closed() const { return closed_.load(); }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kWatchInterval, [this] { return done_; })) {
      if (cancelled_ && cancelled_()) {
        fired_ = Failure::Cause::kCancelled;
      } else if (deadline_ && Clock::now() >= *deadline_) {
        fired_ = Failure::Cause::kTimedOut;
      } else {
        continue;
      }
      closed_ = true;
      WinHttpCloseHandle(request_.get());
      return;
    }
  }

  Handle& request_;
  std::optional<Clock::time_point> deadline_;
  const std::function<bool()>& cancelled_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::optional<Failure::Cause> fired_;
  std::atomic<bool> closed_ = false;
  std::thread thread_;
};

// The status and headers of the response WinHTTP received.
std::expected<Response, DWORD> read_head(HINTERNET request) {
  Response response;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(GetLastError());
  }
  response.status = static_cast<int>(status);
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(GetLastError());
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(GetLastError());
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = narrow_bytes(raw);
  std::string_view rest = text;
  bool status_line = true;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    if (status_line) {
      status_line = false;
    } else {
      add_header_line(response.headers, line);
    }
  }
  return response;
}

}  // namespace

std::expected<std::shared_ptr<const TransportSetup>, std::string> prepare_transport(
    const ClientOptions& options) {
  if (options.extra_roots) {
    return std::unexpected(std::string(
        "extra trusted roots are not supported on Windows: WinHTTP checks certificates against "
        "the system's trusted roots only"));
  }
  return std::make_shared<const TransportSetup>();
}

bool transport_supports_proxy(std::string_view scheme) {
  return scheme == "http";  // WinHTTP speaks plain HTTP to a proxy, neither TLS nor SOCKS
}

namespace {

std::unexpected<Failure> failure(DWORD code, const Request& request) {
  if (code == ERROR_WINHTTP_TIMEOUT && request.deadline) {
    return std::unexpected(Failure{Failure::Cause::kTimedOut, {}});
  }
  return std::unexpected(Failure{Failure::Cause::kFailed, error_text(code)});
}

// Sends the request whose handle is set up and reads its answer into the receiver.
std::expected<void, Failure> exchange(HINTERNET http, const Request& request, Receiver& receiver,
                                      const Watchdog& watchdog) {
  const auto closed = [&] {
    return std::unexpected(Failure{Failure::Cause::kFailed, "the request was closed"});
  };
  if (!WinHttpSendRequest(http, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0)) {
    return failure(GetLastError(), request);
  }
  if (watchdog.closed()) return closed();
  if (!WinHttpReceiveResponse(http, nullptr)) return failure(GetLastError(), request);
  if (watchdog.closed()) return closed();
  auto head = read_head(http);
  if (!head) return failure(head.error(), request);
  const std::optional<std::uint64_t> length = framed_length(*head);
  if (!receiver.on_head(std::move(*head))) return {};

  const std::function<bool()>& cancelled = request.options.cancelled;
  std::vector<std::uint8_t> buffer;
  std::uint64_t received = 0;
  for (;;) {
    if (cancelled && cancelled()) return std::unexpected(Failure{Failure::Cause::kCancelled, {}});
    if (watchdog.closed()) return closed();
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(http, &available)) return failure(GetLastError(), request);
    if (available == 0) break;  // the end of the body
    buffer.resize(std::min(available, kReadSize));
    DWORD read = 0;
    if (watchdog.closed()) return closed();
    if (!WinHttpReadData(http, buffer.data(), static_cast<DWORD>(buffer.size()), &read)) {
      return failure(GetLastError(), request);
    }
    if (read == 0) break;
    received += read;
    if (!receiver.on_chunk({buffer.data(), read})) return {};
  }
  // A connection that closes early can end the body without an error from WinHTTP.
  if (length && received < *length) {
    return std::unexpected(
        Failure{Failure::Cause::kFailed,
                fmt::format("the connection closed after {} of {} body bytes", received, *length)});
  }
  return {};
}

}  // namespace

std::expected<void, Failure> transfer(const Request& request, Receiver& receiver) {
  const ClientOptions& options = request.options;
  const auto failed = [&](DWORD code) { return failure(code, request); };

  // A session serves this one request: it goes straight to the server, or through the proxy
  // that the client's rules chose, with no bypass list of WinHTTP's; neither the system's proxy
  // settings nor WinHTTP's own apply. (The proxy is given here rather than set on the request
  // with WINHTTP_OPTION_PROXY, which wine ignores.) No agent: no User-Agent header but the
  // caller's.
  const Proxy* proxy = request.proxy;
  const std::wstring proxy_name =
      proxy != nullptr ? widen(fmt::format("{}:{}", proxy->host, proxy->port)) : std::wstring();
  Handle session(proxy != nullptr ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                                proxy_name.c_str(), WINHTTP_NO_PROXY_BYPASS, 0)
                                  : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed(GetLastError());
  // The deadline is kept by the watchdog below; these limits only back it up. Without a
  // deadline nothing is limited, as with libcurl.
  int limit = -1;  // no limit
  if (request.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(Failure{Failure::Cause::kTimedOut, {}});
    limit = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
  }
  if (!WinHttpSetTimeouts(session.get(), std::max(limit, 0), limit, limit, limit)) {
    return failed(GetLastError());
  }

  const url::Url& url = request.url;
  std::string_view host = url.hostname();
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const auto port = static_cast<INTERNET_PORT>(url.port_or_known_default().value_or(80));
  Handle connection(WinHttpConnect(session.get(), widen(host).c_str(), port, 0));
  if (!connection) return failed(GetLastError());

  const bool secure = url.scheme() == "https";
  std::string target(url.pathname());
  target += url.search();
  // The URL parser has escaped the path and query already: WinHTTP sends them as they are.
  const DWORD flags = (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  Handle handle(WinHttpOpenRequest(connection.get(), L"GET", widen(target).c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!handle) return failed(GetLastError());
  HINTERNET http = handle.get();

  DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  if (!WinHttpSetOption(http, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) {
    return failed(GetLastError());
  }
  // Never log on to a server or proxy with the user's Windows account unasked.
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(http, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (secure) {
    DWORD ignore = 0;
    if (options.accept_invalid_certs) {
      ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
               SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    } else if (options.accept_invalid_hostnames) {
      ignore = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    }
    if (ignore != 0 &&
        !WinHttpSetOption(http, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore)) {
      return failed(GetLastError());
    }
  }
  if (proxy != nullptr && !proxy->username.empty()) {
    std::wstring username = widen(proxy->username);
    std::wstring password = widen(proxy->password);
    if (!WinHttpSetOption(http, WINHTTP_OPTION_PROXY_USERNAME, username.data(),
                          static_cast<DWORD>(username.size())) ||
        !WinHttpSetOption(http, WINHTTP_OPTION_PROXY_PASSWORD, password.data(),
                          static_cast<DWORD>(password.size())) ||
        // Basic credentials go with the first request, without waiting for a challenge.
        !WinHttpSetCredentials(http, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               username.c_str(), password.c_str(), nullptr)) {
      return failed(GetLastError());
    }
  }
  for (const auto& [name, value] : request.headers) {
    const std::wstring line = widen_bytes(fmt::format("{}: {}", name, value));
    if (!WinHttpAddRequestHeaders(http, line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return failed(GetLastError());
    }
  }

  Watchdog watchdog(handle, request.deadline, options.cancelled);
  auto result = exchange(http, request, receiver, watchdog);
  watchdog.stop();
  if (const auto cause = watchdog.fired(); cause && !result) {
    return std::unexpected(Failure{*cause, {}});
  }
  return result;
}

}  // namespace dovra::http::detail
