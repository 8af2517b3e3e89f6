// A loopback HTTP(S) server for tests: it listens on 127.0.0.1 on an ephemeral port, on its own
// thread, answers every request with what a handler returns and records every request it saw.
//
//   auto server = dovra::test::TestServer::start([](const dovra::test::Request& request) {
//     return dovra::test::Reply{.status = 200, .chunks = {"hello"}};
//   });
//   ASSERT_TRUE(server) << server.error();
//   fetch((*server)->url("/file?x=1"));
//   EXPECT_EQ((*server)->requests().at(0).target, "/file?x=1");
//
// HTTPS is OpenSSL's: the system's on Linux, on Windows a static build of it made for the tests
// alone (the program itself speaks TLS through WinHTTP there).
//
// One request per connection: after each reply the server closes the connection (the reply
// says "Connection: close"). As a proxy it needs nothing special: a client that uses it sends
// the absolute form ("GET http://127.0.0.1:PORT/x HTTP/1.1"), which the handler sees in
// `Request::target`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http/header_list.hpp"

namespace dovra::test {

using http::HeaderList;

struct Request {
  std::string method;
  std::string target;  // as sent: "/path?query", or "http://host:port/path" when used as a proxy
  HeaderList headers;  // in order as received, repeated names kept, values without outer spaces

  // The first value of a header, names compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header in order, names compared without regard to case.
  std::vector<std::string_view> header_values(std::string_view name) const;
};

struct Reply {
  // How the body's length is announced.
  enum class Length {
    kAuto,     // "Content-Length: <sum of the chunks or size of shared_body>"
    kNone,     // no Content-Length: the end of the connection ends the body
    kLiteral,  // "Content-Length: <length_text>", whatever the text says
  };

  int status = 200;
  std::optional<std::string> reason;  // default: the usual phrase of common codes, else "Status"
  HeaderList headers;                 // sent in order, before Content-Length and Connection
  // The body, each chunk written by itself with `pause` between two chunks, so that the client
  // reads them separately.
  std::vector<std::string> chunks;
  // A large body shared between replies, written in big writes; when set, `chunks` is ignored.
  std::shared_ptr<const std::string> shared_body;
  Length length = Length::kAuto;
  std::string length_text;  // for Length::kLiteral, e.g. "+120"
  // Closes the connection abruptly (no TLS close_notify either) once this many body bytes are
  // out; the rest of the body is never sent.
  std::optional<std::size_t> close_after;
  // Waited after reading the request, before anything of the reply is sent.
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds pause{30};

  // A 200 (or `status`) reply with the text as its one chunk.
  static Reply text(std::string body, int status = 200);
};

struct TlsFiles {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM
};

class TestServer {
 public:
  // Runs on the server's thread, one request at a time: keep it short (use Reply::delay rather
  // than sleeping in it).
  using Handler = std::function<Reply(const Request&)>;

  // Starts listening on 127.0.0.1: plain HTTP, or HTTPS with the certificate and key given.
  // Fails with a message when the socket or the TLS files cannot be used.
  static std::expected<std::unique_ptr<TestServer>, std::string> start(
      Handler handler, std::optional<TlsFiles> tls = std::nullopt);

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  // Stops the server, drops connections still open and joins its thread.
  ~TestServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/path" (https for a TLS server); a leading "/" of `path` is optional.
  std::string url(std::string_view path = "/") const;
  // A copy of every request received so far, in the order they were read.
  std::vector<Request> requests() const;

  struct State;

 private:
  explicit TestServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A loopback port where nothing listens (bound to an ephemeral port, then closed), for
// connection-refused tests.
std::expected<std::uint16_t, std::string> unused_port();

// A self-signed certificate and its key (EC P-256), made at run time in a temporary folder that
// goes with the object. `alt_names` are subject-alternative-name entries in OpenSSL's form:
// {"DNS:localhost", "IP:127.0.0.1"}, or {"DNS:example.test"} for a certificate that does not
// name 127.0.0.1. The certificate is its own root: a client trusts it by adding the
// certificate file to its roots.
class TestCertificate {
 public:
  static std::expected<TestCertificate, std::string> create(
      const std::vector<std::string>& alt_names);

  TestCertificate(TestCertificate&& other) noexcept;
  TestCertificate& operator=(TestCertificate&& other) noexcept;
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  ~TestCertificate();

  const std::filesystem::path& certificate() const { return certificate_; }
  const std::filesystem::path& key() const { return key_; }
  TlsFiles files() const { return {certificate_, key_}; }

 private:
  TestCertificate() = default;
  std::filesystem::path folder_;
  std::filesystem::path certificate_;
  std::filesystem::path key_;
};

// Makes the HTTPS clients of this process trust a test certificate as a root. The libcurl client
// takes it as an extra root file (`extra_roots()`). WinHTTP checks certificates against the
// system's roots only, so on Windows the certificate is added to the current user's trusted
// roots until the object goes, and `extra_roots()` is empty. Make it before the process's first
// HTTPS request: Windows reads its roots once per process.
class TrustedRoot {
 public:
  static std::expected<TrustedRoot, std::string> add(const TestCertificate& certificate);

  TrustedRoot(TrustedRoot&& other) noexcept;
  TrustedRoot& operator=(TrustedRoot&&) = delete;
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  ~TrustedRoot();

  // What the client is given as its extra roots.
  const std::optional<std::filesystem::path>& extra_roots() const { return extra_roots_; }

 private:
  TrustedRoot() = default;
  std::optional<std::filesystem::path> extra_roots_;
  const void* added_ = nullptr;  // Windows: the certificate context in the system store
};

// A test certificate for a server and, when it is made trusted, its TrustedRoot. Make every one
// a test needs before its first HTTPS request (see TrustedRoot).
struct ServedCertificate {
  static std::expected<ServedCertificate, std::string> create(
      const std::vector<std::string>& alt_names, bool trusted);

  // What the client is given as its extra roots: nothing when the certificate is not trusted.
  std::optional<std::filesystem::path> extra_roots() const {
    return root ? root->extra_roots() : std::nullopt;
  }

  TestCertificate certificate;
  std::optional<TrustedRoot> root;
};

}  // namespace dovra::test
