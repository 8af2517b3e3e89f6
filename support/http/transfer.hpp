// The seam between the client (http.cpp: options, proxy rules, redirects, messages) and the
// library that moves the bytes of one request: libcurl (curl_transfer.cpp) on Linux, WinHTTP
// (winhttp_transfer.cpp) on Windows. A transport does one GET without following redirects and
// knows nothing of the program's rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/http/http.hpp"
#include "support/http/proxy.hpp"
#include "support/url/url.hpp"

namespace dovra::http::detail {

// Whatever the transport reads from the options once, made by prepare_transport().
struct TransportSetup;

// Reads what the options ask of the transport (extra roots, ...); the text of a builder error
// when it cannot provide it.
std::expected<std::shared_ptr<const TransportSetup>, std::string> prepare_transport(
    const ClientOptions& options);

// Whether the transport can reach servers through a proxy of this scheme ("http", "socks5").
bool transport_supports_proxy(std::string_view scheme);

// Takes the answer of one request.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The status and headers of the final response (interim 1xx answers are not passed on).
  // False: the body is not wanted and the request ends here, which is no failure.
  virtual bool on_head(Response response) = 0;
  // The next piece of the body. False: stop here, which is no failure either.
  virtual bool on_chunk(std::span<const std::uint8_t> chunk) = 0;
};

struct Request {
  const url::Url& url;           // http or https; a fragment is not sent
  const Proxy* proxy;            // nullptr: straight to the server
  const HeaderList& headers;     // checked already; sent as they are, nothing added
  const ClientOptions& options;  // the TLS switches
  const TransportSetup* setup;   // from prepare_transport()
  std::optional<std::chrono::steady_clock::time_point> deadline;  // for the request as a whole
};

struct Failure {
  enum class Cause {
    kFailed,     // the transport's own error, described by `text`
    kTimedOut,   // the deadline passed
    kCancelled,  // ClientOptions::cancelled said so
  };
  Cause cause = Cause::kFailed;
  std::string text;
};

// Sends the GET and hands its answer to `receiver`. Polls options.cancelled while it runs.
std::expected<void, Failure> transfer(const Request& request, Receiver& receiver);

// Adds one response header line ("Name: value", or an obsolete folded continuation of the
// previous value) to `headers`; the status line and empty lines are not passed here.
void add_header_line(HeaderList& headers, std::string_view line);

// The target of a request as sent on the wire: the serialization up to the fragment.
std::string_view without_fragment(const url::Url& url);

// The announced length of a response body when the message is framed by Content-Length (no
// Transfer-Encoding, one valid length); nothing otherwise.
std::optional<std::uint64_t> framed_length(const Response& response);

std::string_view trim(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace dovra::http::detail
