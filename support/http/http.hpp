// A small HTTP client for the update service: one GET per call, TLS checked against the system's
// trusted roots unless told otherwise, the proxy rules of the environment, and the body handed
// over chunk by chunk as it arrives. The transfer is libcurl's on Linux and WinHTTP's on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http/header_list.hpp"

namespace dovra::http {

struct ClientOptions {
  bool accept_invalid_certs = false;      // any server certificate is accepted
  bool accept_invalid_hostnames = false;  // the certificate need not name the host
  // Limits the whole request, from connecting to the body's last byte.
  std::optional<std::chrono::milliseconds> timeout;
  // Used for every scheme; without one the environment's ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and
  // NO_PROXY (upper or lower case) apply.
  std::optional<std::string> proxy;
  // Extra trusted roots (a PEM file) beside the system's; for tests. Not on Windows: WinHTTP
  // trusts the system's roots only, and create() refuses the option there.
  std::optional<std::filesystem::path> extra_roots;
  // Where the environment's proxy variables are read, once, by Client::create(); empty: the
  // process environment. A variable whose proxy is unusable counts as unset.
  std::function<std::optional<std::string>(std::string_view)> get_env;
  // Polled while a transfer runs; true aborts it with a request error. Lets an owner that is
  // shutting down stop a long download instead of waiting for it. It may be called from a thread
  // of the client's own while a call waits for the network.
  std::function<bool()> cancelled;
};

struct Response {
  int status = 0;
  HeaderList headers;  // as received, in order; the final response's only after redirects
  // The first value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Called once with the status and headers before any chunk, then for every chunk of the body
// in order. Returning false stops the transfer quietly: get() then gives the response as far as
// it was read.
struct BodySink {
  std::function<bool(const Response&)> on_response;
  std::function<bool(std::span<const std::uint8_t>)> on_chunk;
};

// The standard reason phrase of a status code ("Not Found"), or nothing for an unknown code.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// True when the text is a header name (an RFC 9110 token).
bool is_header_name(std::string_view name);
// Whether two header names are the same name (compared without regard to ASCII case).
bool same_header_name(std::string_view a, std::string_view b);
// True when the value holds no byte 0x00-0x08, 0x0A-0x1F or 0x7F.
bool is_header_value(std::string_view value);

struct Error {
  enum class Kind {
    kBuilder,  // the options cannot be used: "builder error: ..."
    kRequest,  // no response: "error sending request for url (URL): ..."
    kBody,     // the body could not be read: "error decoding response body: ..."
  };
  Kind kind;
  std::string message;
};

namespace detail {
struct ProxyRules;      // the proxies that apply, settled by create()
struct TransportSetup;  // what the transfer library keeps for a client (extra roots, ...)
}  // namespace detail

class Client {
 public:
  // Fails with a builder error when the options cannot be used (an unusable proxy, ...).
  static std::expected<Client, Error> create(ClientOptions options);

  // GETs the URL with the headers given (sent as given, repeated names included; no Accept or
  // User-Agent is added unless the caller gives one) and streams the answer into `sink`.
  // Redirects are followed (http and https only, at most 10), each hop through the proxy of its
  // own scheme; Authorization and Cookie are not sent to another origin than the first. A header
  // name or value that is_header_name/is_header_value refuse gives a builder error. Calls may
  // run on several threads at once: each has a transfer of its own.
  std::expected<Response, Error> get(std::string_view url, const HeaderList& headers,
                                     const BodySink& sink) const;

  // The same with the whole body kept.
  struct Answer {
    Response response;
    std::string body;
  };
  std::expected<Answer, Error> get(std::string_view url, const HeaderList& headers) const;

 private:
  Client(ClientOptions options, std::shared_ptr<const detail::ProxyRules> proxies,
         std::shared_ptr<const detail::TransportSetup> transport)
      : options_(std::move(options)),
        proxies_(std::move(proxies)),
        transport_(std::move(transport)) {}

  ClientOptions options_;
  std::shared_ptr<const detail::ProxyRules> proxies_;
  std::shared_ptr<const detail::TransportSetup> transport_;
};

}  // namespace dovra::http
