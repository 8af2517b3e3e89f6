#include "tests/support/http/test_server.hpp"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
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
  bool secure() const;
};

bool TestServer::State::secure() const {
  return tls.has_value();
}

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
      continue;
    }
    asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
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
  return std::string(state_->secure() ? "https" : "http") +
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

}  // namespace dovra::test
