// The private channel between a web view's web process and the window shell, over which page
// requests and their answers travel. The web view hands one end of a socket pair to its own web
// process, so the channel speaks for that view only; each message needs one wake-up of the
// receiving main loop, not the engine's two (its IO thread, then its main loop).
//
// Frames: a 32-bit length, then the frame. A request is id, URL length, URL of the calling
// document and the request text; an answer is id, ok flag and the answer text. Both ends are this
// program's, on one machine: integers are in the machine's byte order.
//
// Header-only: the web-process extension is built without the program's libraries.
#pragma once

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge_limits.hpp"

namespace dovra::shell::bridge_channel {

// The largest frame body. Larger requests and answers are refused before they are framed; a
// larger length read from the socket ends the channel, since only a broken peer sends one.
inline constexpr std::size_t kMaxFrame = kMaxBridgeMessage;

struct Request {
  std::uint32_t id = 0;
  std::string url;
  std::string text;
};

struct Answer {
  std::uint32_t id = 0;
  bool ok = false;
  std::string text;
};

namespace detail {

inline void put_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

inline std::optional<std::uint32_t> take_u32(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, in.data(), 4);
  in.remove_prefix(4);
  return value;
}

// The body with its length in front; nothing when it is longer than `limit`, whose length
// would not fit (or would be refused on the other side).
inline std::optional<std::string> frame(std::string body, std::size_t limit) {
  if (body.size() > limit) return std::nullopt;
  std::string out;
  out.reserve(4 + body.size());
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

}  // namespace detail

// A frame's body is at most kMaxFrame bytes (`limit` is for tests); a request or answer that does
// not fit has no frame.
inline std::optional<std::string> encode(const Request& request, std::size_t limit = kMaxFrame) {
  std::string body;
  body.reserve(8 + request.url.size() + request.text.size());
  detail::put_u32(body, request.id);
  detail::put_u32(body, static_cast<std::uint32_t>(request.url.size()));
  body += request.url;
  body += request.text;
  return detail::frame(std::move(body), limit);
}

inline std::optional<std::string> encode(const Answer& answer, std::size_t limit = kMaxFrame) {
  std::string body;
  body.reserve(5 + answer.text.size());
  detail::put_u32(body, answer.id);
  body.push_back(answer.ok ? 1 : 0);
  body += answer.text;
  return detail::frame(std::move(body), limit);
}

// A request as it arrived: its text is the end of the frame's body, which is kept whole so that
// a long request is neither copied nor moved before anyone has looked at it.
struct ReceivedRequest {
  std::uint32_t id = 0;
  std::string url;
  std::string body;
  std::size_t text_at = 0;

  std::string_view text() const { return std::string_view(body).substr(text_at); }
};

inline std::optional<ReceivedRequest> decode_request(std::string body) {
  std::string_view in = body;
  ReceivedRequest request;
  auto id = detail::take_u32(in);
  if (!id) return std::nullopt;
  request.id = *id;
  auto url_size = detail::take_u32(in);
  if (!url_size || *url_size > in.size()) return std::nullopt;
  request.url = in.substr(0, *url_size);
  request.text_at = 8 + std::size_t{*url_size};
  request.body = std::move(body);
  return request;
}

// The id a request's body starts with, when it has one: a body too short for the rest still gets
// its answer.
inline std::optional<std::uint32_t> request_id(std::string_view body) {
  return detail::take_u32(body);
}

inline std::optional<Answer> decode_answer(std::string_view body) {
  Answer answer;
  auto id = detail::take_u32(body);
  if (!id || body.empty()) return std::nullopt;
  answer.id = *id;
  answer.ok = body.front() != 0;
  body.remove_prefix(1);
  answer.text = body;
  return answer;
}

// One end of the channel, on the default main context (the main thread of either process). Frames
// arrive through `on_frame`; `on_closed` runs once when the peer goes or a frame is malformed.
// Writes never block: what the socket does not take now is sent when it can.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Gets the endpoint the frame came in on, so that an answer can go back the same way.
  using FrameHandler = std::function<void(Endpoint& from, std::string&& body)>;
  using ClosedHandler = std::function<void()>;

  static std::shared_ptr<Endpoint> open(int fd, FrameHandler on_frame, ClosedHandler on_closed) {
    auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(fd));
    endpoint->on_frame_ = std::move(on_frame);
    endpoint->on_closed_ = std::move(on_closed);
    g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
    endpoint->read_source_ =
        g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                      &Endpoint::readable, endpoint.get());
    return endpoint;
  }

  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint() { close(); }

  bool closed() const { return fd_ < 0; }

  void send(std::string frame) {
    if (closed()) return;
    if (pending_.empty()) {
      const std::size_t sent = write_some(frame);
      if (closed() || sent == frame.size()) return;
      pending_.assign(frame, sent);
      write_source_ = g_unix_fd_add(fd_, G_IO_OUT, &Endpoint::writable, this);
    } else {
      pending_ += frame;
    }
  }

  // Stops both directions at once; `on_closed` does not run for a close asked for here.
  void close() {
    if (read_source_ != 0) g_source_remove(read_source_);
    if (write_source_ != 0) g_source_remove(write_source_);
    read_source_ = write_source_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The handlers stay: close() may be called from inside one of them. They are not called
    // once the endpoint is closed.
  }

 private:
  explicit Endpoint(int fd) : fd_(fd) {}

  void fail() {
    auto handler = std::move(on_closed_);
    close();
    if (handler) handler();
  }

  std::size_t write_some(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        fail();
        break;
      }
    }
    return sent;
  }

  static gboolean writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Endpoint*>(data);
    auto keep = self->shared_from_this();
    const std::size_t sent = self->write_some(self->pending_);
    if (self->closed()) return G_SOURCE_REMOVE;  // close() already dropped the source id
    self->pending_.erase(0, sent);
    if (!self->pending_.empty()) return G_SOURCE_CONTINUE;
    self->write_source_ = 0;
    return G_SOURCE_REMOVE;
  }

  // Reads what the socket has, for a few milliseconds at most: a page that sends much, or sends
  // it fast, must not keep the main loop from its other sources (input, a window manager's ping).
  // What is left stays readable and is read on the loop's next turn. Small reads keep the time
  // between checks short however many small frames a read brings; the rest of a long frame is
  // read straight into its body, a megabyte at a time.
  static gboolean readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<Endpoint*>(data);
    auto keep = self->shared_from_this();
    constexpr gint64 kBudgetUs = 4000;
    constexpr std::size_t kLongRead = std::size_t{1} << 20;
    const gint64 until = g_get_monotonic_time() + kBudgetUs;
    char chunk[4096];
    for (;;) {
      ssize_t n;
      bool go_on;
      if (self->header_.size() == 4 && self->body_size_ - self->body_.size() > sizeof chunk) {
        const std::size_t have = self->body_.size();
        self->body_.resize(std::min(self->body_size_, have + kLongRead));
        n = ::recv(self->fd_, self->body_.data() + have, self->body_.size() - have, 0);
        self->body_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        go_on = n <= 0 || self->consume({});
      } else {
        n = ::recv(self->fd_, chunk, sizeof chunk, 0);
        go_on = n <= 0 || self->consume(std::string_view(chunk, static_cast<std::size_t>(n)));
      }
      if (!go_on) return G_SOURCE_REMOVE;
      if (n > 0) {
        if (g_get_monotonic_time() >= until) return G_SOURCE_CONTINUE;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      self->read_source_ = 0;  // removed by returning G_SOURCE_REMOVE
      self->fail();
      return G_SOURCE_REMOVE;
    }
  }

  // Adds received bytes to the frame being read and hands every finished frame to the handler;
  // false once the endpoint is closed. A frame's body is reserved once, at its announced size.
  bool consume(std::string_view data) {
    for (;;) {
      if (closed()) {
        read_source_ = 0;
        return false;
      }
      if (header_.size() < 4) {
        const std::size_t take = std::min(4 - header_.size(), data.size());
        header_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (header_.size() < 4) return true;
        std::uint32_t size;
        std::memcpy(&size, header_.data(), 4);
        if (size > kMaxFrame) {
          read_source_ = 0;
          fail();
          return false;
        }
        body_size_ = size;
        body_.clear();
        body_.reserve(body_size_);
      }
      const std::size_t take = std::min(body_size_ - body_.size(), data.size());
      body_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (body_.size() < body_size_) return true;
      header_.clear();
      on_frame_(*this, std::move(body_));
      body_.clear();  // the handler may have taken it or not
    }
  }

  int fd_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string header_;  // the length of the frame being read, as far as it has come
  std::string body_;    // the body of that frame so far
  std::size_t body_size_ = 0;
  std::string pending_;
  FrameHandler on_frame_;
  ClosedHandler on_closed_;
};

}  // namespace dovra::shell::bridge_channel
