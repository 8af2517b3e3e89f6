#include "tests/support/http/test_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdio>
#include <mutex>
#include <thread>
#include <type_traits>

namespace dovra::test {
namespace {

using asio::ip::tcp;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view usual_reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

Request parse_request(std::string_view head) {
  Request request;
  bool first = true;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (line.empty()) break;
    if (first) {
      first = false;
      const auto space = line.find(' ');
      request.method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) {
        const std::string_view rest = line.substr(space + 1);
        request.target = std::string(rest.substr(0, rest.find(' ')));
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
    }
  }
  return request;
}

std::string reply_head(const Reply& reply) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     reply.reason.value_or(std::string(usual_reason(reply.status))) + "\r\n";
  bool has_connection = false;
  for (const auto& [name, value] : reply.headers) {
    head += name + ": " + value + "\r\n";
    has_connection = has_connection || same_name(name, "Connection");
  }
  switch (reply.length) {
    case Reply::Length::kAuto: {
      std::size_t total = 0;
      if (reply.shared_body) {
        total = reply.shared_body->size();
      } else {
        for (const auto& chunk : reply.chunks) total += chunk.size();
      }
      head += "Content-Length: " + std::to_string(total) + "\r\n";
      break;
    }
    case Reply::Length::kNone:
      break;
    case Reply::Length::kLiteral:
      head += "Content-Length: " + reply.length_text + "\r\n";
      break;
  }
  if (!has_connection) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

struct TestServer::State {
  // Declared before the I/O context so that they outlive the connections it still holds.
  std::optional<asio::ssl::context> tls;
  Handler handler;
  mutable std::mutex mutex;
  std::vector<Request> requests;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  asio::awaitable<void> accept();
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& socket);
  asio::awaitable<void> serve_plain(tcp::socket socket);
  asio::awaitable<void> serve_tls(tcp::socket socket);
};

asio::awaitable<void> TestServer::State::accept() {
  for (;;) {
    asio::error_code error;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    if (tls) {
      asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
    }
  }
}

asio::awaitable<void> TestServer::State::serve_plain(tcp::socket socket) {
  co_await serve(socket, socket);
}

asio::awaitable<void> TestServer::State::serve_tls(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  asio::error_code error;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;  // e.g. the client refused the certificate
  co_await serve(stream, stream.next_layer());
}

template <typename Stream>
asio::awaitable<void> TestServer::State::serve(Stream& stream, tcp::socket& socket) {
  asio::error_code error;
  const auto token = [&error] { return asio::redirect_error(asio::use_awaitable, error); };

  std::string received;
  const std::size_t head_size =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(received), "\r\n\r\n", token());
  if (error) co_return;
  Request request = parse_request(std::string_view(received).substr(0, head_size));
  {
    std::lock_guard lock(mutex);
    requests.push_back(request);
  }
  const Reply reply = handler(request);

  asio::steady_timer timer(io);
  if (reply.delay.count() > 0) {
    timer.expires_after(reply.delay);
    co_await timer.async_wait(token());
  }
  const std::string head = reply_head(reply);
  co_await asio::async_write(stream, asio::buffer(head), token());
  if (error) co_return;

  const std::size_t limit = reply.close_after.value_or(static_cast<std::size_t>(-1));
  std::size_t sent = 0;
  bool cut = false;
  const auto send = [&](std::string_view piece) -> asio::awaitable<void> {
    const std::size_t size = std::min(piece.size(), limit - sent);
    if (size > 0) co_await asio::async_write(stream, asio::buffer(piece.data(), size), token());
    sent += size;
    cut = reply.close_after && sent == limit;
  };
  if (reply.shared_body) {
    co_await send(*reply.shared_body);
  } else {
    for (std::size_t i = 0; i < reply.chunks.size() && !error && !cut; ++i) {
      if (i > 0 && reply.pause.count() > 0) {
        timer.expires_after(reply.pause);
        co_await timer.async_wait(token());
      }
      co_await send(reply.chunks[i]);
    }
  }
  if (error) co_return;
  if (cut) {
    socket.close(error);  // abrupt: neither the rest of the body nor a TLS close_notify
    co_return;
  }

  // A graceful end: TLS close_notify, or a TCP shutdown of the sending side; then wait for the
  // client to close, so that nothing unread turns the close into a reset.
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    socket.shutdown(tcp::socket::shutdown_send, error);
  } else {
    co_await stream.async_shutdown(token());
  }
  std::array<char, 512> sink;
  error = {};
  while (!error) co_await socket.async_read_some(asio::buffer(sink), token());
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) values.push_back(value);
  }
  return values;
}

Reply Reply::text(std::string body, int status) {
  Reply reply;
  reply.status = status;
  reply.chunks.push_back(std::move(body));
  return reply;
}

std::expected<std::unique_ptr<TestServer>, std::string> TestServer::start(
    Handler handler, std::optional<TlsFiles> tls) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  asio::error_code error;
  if (tls) {
    state->tls.emplace(asio::ssl::context::tls_server);
    state->tls->use_certificate_chain_file(tls->certificate.string(), error);
    if (!error) state->tls->use_private_key_file(tls->key.string(), asio::ssl::context::pem, error);
    if (error) return std::unexpected("cannot use the TLS files: " + error.message());
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(endpoint.protocol(), error);
  if (!error) state->acceptor.bind(endpoint, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected("cannot listen on 127.0.0.1: " + error.message());
  state->port = state->acceptor.local_endpoint(error).port();
  if (error) return std::unexpected("cannot read the listening port: " + error.message());

  asio::co_spawn(state->io, state->accept(), asio::detached);
  state->thread = std::thread([raw = state.get()] { raw->io.run(); });
  return std::unique_ptr<TestServer>(new TestServer(std::move(state)));
}

TestServer::TestServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

TestServer::~TestServer() {
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t TestServer::port() const {
  return state_->port;
}

std::string TestServer::url(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(state_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port) + "/" + std::string(path);
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::expected<std::uint16_t, std::string> unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  asio::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (error) return std::unexpected("cannot bind on 127.0.0.1: " + error.message());
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  if (error) return std::unexpected("cannot read the bound port: " + error.message());
  return port;
}

namespace {

struct KeyDelete {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDelete {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

bool add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

bool write_pem(const std::filesystem::path& path, const auto& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = write(file) == 1;
  return std::fclose(file) == 0 && written;
}

}  // namespace

std::expected<TestCertificate, std::string> TestCertificate::create(
    const std::vector<std::string>& alt_names) {
  std::unique_ptr<EVP_PKEY, KeyDelete> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertificateDelete> certificate(X509_new());
  if (!key || !certificate) return std::unexpected(std::string("cannot make a key"));
  X509* x509 = certificate.get();

  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  std::string names;
  for (const auto& name : alt_names) names += (names.empty() ? "" : ",") + name;
  const std::string common_name = "Dovra test " + std::to_string(serial % 1000000);
  X509_NAME* subject = X509_get_subject_name(x509);
  bool made = X509_set_version(x509, 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x509), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x509), 30L * 24 * 3600) != nullptr &&
              X509_set_pubkey(x509, key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(
                  subject, "CN", MBSTRING_ASC,
                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x509, subject) == 1 &&
              add_extension(x509, NID_basic_constraints, "critical,CA:TRUE") &&
              add_extension(x509, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
              add_extension(x509, NID_subject_key_identifier, "hash") &&
              (names.empty() || add_extension(x509, NID_subject_alt_name, names)) &&
              X509_sign(x509, key.get(), EVP_sha256()) > 0;
  if (!made) return std::unexpected("cannot make a certificate for " + names);

  std::string pattern = (std::filesystem::temp_directory_path() / "dovra-cert-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::string("cannot make a temporary folder"));
  }
  TestCertificate result;
  result.folder_ = pattern;
  result.certificate_ = result.folder_ / "certificate.pem";
  result.key_ = result.folder_ / "key.pem";
  const bool written =
      write_pem(result.certificate_, [&](FILE* file) { return PEM_write_X509(file, x509); }) &&
      write_pem(result.key_, [&](FILE* file) {
        return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
  if (!written) return std::unexpected("cannot write the certificate to " + pattern);
  return result;
}

TestCertificate::TestCertificate(TestCertificate&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      certificate_(std::move(other.certificate_)),
      key_(std::move(other.key_)) {}

TestCertificate& TestCertificate::operator=(TestCertificate&& other) noexcept {
  if (this != &other) {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    folder_ = std::exchange(other.folder_, {});
    certificate_ = std::move(other.certificate_);
    key_ = std::move(other.key_);
  }
  return *this;
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace dovra::test
