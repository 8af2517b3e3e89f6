/*
 * Carries a GET from the caller's URL to the answer that counts. Client::create() resolves what
 * all requests of a client share, and get() then builds a fresh HopReceiver for each hop and
 * passes it to detail::transfer(), which reports the head and the body chunks to it as they
 * arrive. Once the transfer returns, what the receiver noted (a next URL, a refusal, a delivered
 * response or a stop) decides whether get() loops, fails or returns. The overload without a sink
 * wraps the streaming one and gathers the body in memory. Several of the detail helpers also serve
 * the libcurl transport, which builds its responses with add_header_line().
 */
#include "support/http/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "support/http/proxy.hpp"
#include "support/http/transfer.hpp"

// The client's rules, the same over every transport: options and proxies settled once, header
// checks, redirects followed hop by hop, and the messages of its errors. The transfer of one hop
// is the transport's (transfer.hpp).

namespace dovra::http {

namespace {

constexpr int kMaxRedirects = 10;
// get() without a sink reserves the announced length up to this much; beyond it the body grows.
constexpr std::size_t kMaxReserve = 64 * 1024 * 1024;

struct ReasonEntry {
  int status;
  std::string_view phrase;
};

// Must stay sorted by ascending status, without duplicates: reason_phrase() searches it by
// bisection, and an entry out of order could hide others.
constexpr ReasonEntry kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "(Unused)"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Folds ASCII letters only and ignores the locale, so bytes of 0x80 and above compare as they are.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// For faults in the client's options or the caller's headers. A bad URL is reported through
// request_error in get() instead, although nothing has been sent then either.
Error builder_error(std::string_view text) {
  return Error{Error::Kind::kBuilder, fmt::format("builder error: {}", text)};
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the sink as ordinary answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// Takes one hop's answer: a redirect to follow is noted and its body skipped; anything else is
// the response, handed to the caller's sink.
class HopReceiver final : public detail::Receiver {
 public:
  HopReceiver(const BodySink& sink, const url::Url& url) : sink_(sink), url_(url) {}

  // Returning false ends the transfer early, which the transport reports as success, so get() must
  // look at next(), refused() and stopped() afterwards. At most one of next_ and refused_ is set,
  // and in both cases delivered_ stays false and the sink sees nothing of the hop. A redirect
  // status without a Location falls through and is delivered like any other answer.
  bool on_head(Response response) override {
    // Stored before the lookup because the Location view points into response_.
    response_ = std::move(response);
    if (is_redirect(response_.status)) {
      if (const auto location = response_.header("Location")) {
        // A Location that is no URL leaves the redirect as the answer.
        if (auto next = url::Url::parse(*location, &url_)) {
          if (!is_web_scheme(next->scheme())) {
            refused_ = fmt::format("redirect to an unsupported scheme \"{}\"", next->scheme());
          } else {
            next_ = std::move(*next);
          }
          return false;
        }
      }
    }
    delivered_ = true;
    if (sink_.on_response && !sink_.on_response(response_)) stopped_ = true;
    return !stopped_;
  }

  // An empty on_chunk in the sink means the body is read and dropped, not that the transfer stops.
  bool on_chunk(std::span<const std::uint8_t> chunk) override {
    if (sink_.on_chunk && !sink_.on_chunk(chunk)) stopped_ = true;
    return !stopped_;
  }

  Response& response() { return response_; }
  bool delivered() const { return delivered_; }  // the response went to the sink
  bool stopped() const { return stopped_; }      // the sink asked to stop
  std::optional<url::Url>& next() { return next_; }
  const std::string& refused() const { return refused_; }

 private:
  // Both references must outlive the receiver. get() therefore replaces the current URL only after
  // the transfer has returned.
  const BodySink& sink_;
  const url::Url& url_;
  Response response_;
  bool delivered_ = false;
  bool stopped_ = false;
  std::optional<url::Url> next_;
  std::string refused_;
};

}  // namespace

namespace detail {

// Strips spaces and tabs only; line ends are the caller's to remove. The result is a view into
// `text`: for " \tab " the first kept index is 2 and the last 3, giving the 2 characters "ab".
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

void add_header_line(HeaderList& headers, std::string_view line) {
  if (line.empty()) return;
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded line continues the previous header's value.
    if (headers.empty()) return;
    std::string& value = headers.back().second;
    const std::string_view more = trim(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trim(line.substr(colon + 1))));
  }
}

std::string_view without_fragment(const url::Url& url) {
  const std::string_view href = url.href();
  // Without a '#', find() gives npos, and substr() then takes the whole text.
  return href.substr(0, href.find('#'));
}

// The body length that the headers announce, or nothing when they give no single usable number. A
// Transfer-Encoding overrides any Content-Length, since the body is then delimited by its coding.
std::optional<std::uint64_t> framed_length(const Response& response) {
  // These answers have no body whatever their Content-Length says.
  if (response.status == 204 || response.status == 304 || response.status < 200) {
    return std::nullopt;
  }
  if (response.header("Transfer-Encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  // Repeated fields are accepted if they agree: "5" and "5" give 5, while "5" and "6" give
  // nothing. The limit of 19 digits keeps strtoull from overflowing, as 9999999999999999999 is
  // still below 2^64, and the digit test refuses signs and lists such as "5, 5".
  for (const auto& [name, value] : response.headers) {
    if (!equals_ignoring_case(name, "Content-Length")) continue;
    if (value.empty() || value.size() > 19 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const std::uint64_t parsed = std::strtoull(value.c_str(), nullptr, 10);
    if (length && *length != parsed) return std::nullopt;
    length = parsed;
  }
  return length;
}

}  // namespace detail

// The first field of that name wins. The view points into this response and is valid only while
// its headers stay unchanged; a header that is present but empty gives an empty view, not nullopt.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (detail::equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(int status) {
  const auto* end = std::end(kReasons);
  const auto* found =
      std::lower_bound(std::begin(kReasons), end, status,
                       [](const ReasonEntry& entry, int value) { return entry.status < value; });
  // The search stops at the first entry not below `status`, which may be a different code: 419
  // lands on 421 and so has no phrase.
  if (found == end || found->status != status) return std::nullopt;
  return found->phrase;
}

std::string status_text(int status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

// Letters, digits and the listed symbols are the characters HTTP allows in a field name. A colon,
// blank or line break is refused, as it would change where the name or the line ends.
bool is_header_name(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool same_header_name(std::string_view a, std::string_view b) {
  return detail::equals_ignoring_case(a, b);
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as a control
    // character; the cast lets bytes from 0x80 up pass. An empty value passes too.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

std::expected<Client, Error> Client::create(ClientOptions options) {
  detail::Environment environment = options.get_env;
  if (!environment) {
    // getenv() needs a terminated string, hence the copy of the name. A variable that is set but
    // empty yields an empty string, distinct from an unset one.
    environment = [](std::string_view name) -> std::optional<std::string> {
      if (const char* text = std::getenv(std::string(name).c_str())) return std::string(text);
      return std::nullopt;
    };
  }
  auto rules = detail::proxy_rules(options.proxy, environment, detail::transport_supports_proxy);
  if (!rules) return std::unexpected(builder_error(rules.error()));
  // With the libcurl transport this also loads the libraries, and transfer() relies on that having
  // succeeded. A Client is built only after this step, and `options` is moved only then because
  // both steps read it.
  auto transport = detail::prepare_transport(options);
  if (!transport) return std::unexpected(builder_error(transport.error()));
  return Client(std::move(options), std::make_shared<const detail::ProxyRules>(std::move(*rules)),
                std::move(*transport));
}

// The returned response carries the head; the body goes to the sink alone. A sink that stops early
// still gets a successful result, with the response it had been given.
std::expected<Response, Error> Client::get(std::string_view url, const HeaderList& headers,
                                           const BodySink& sink) const {
  const auto request_error = [&](std::string_view text) {
    return Error{Error::Kind::kRequest,
                 fmt::format("error sending request for url ({}): {}", url, text)};
  };

  // All headers are checked before the URL is parsed, so a bad header is reported first when both
  // are wrong.
  for (const auto& [name, value] : headers) {
    if (!is_header_name(name)) {
      return std::unexpected(builder_error(fmt::format("invalid header name \"{}\"", name)));
    }
    if (!is_header_value(value)) {
      return std::unexpected(builder_error(fmt::format("invalid value for header {}", name)));
    }
  }
  // Authorization and Cookie are not for another origin than the first.
  HeaderList other_origin_headers;
  for (const auto& header : headers) {
    if (!same_header_name(header.first, "Authorization") &&
        !same_header_name(header.first, "Cookie")) {
      other_origin_headers.push_back(header);
    }
  }

  auto first = url::Url::parse(url);
  if (!first) return std::unexpected(request_error(fmt::format("invalid URL: {}", first.error())));
  if (!is_web_scheme(first->scheme())) {
    return std::unexpected(
        request_error(fmt::format("unsupported URL scheme \"{}\"", first->scheme())));
  }
  // Taken before *first is moved from below; each hop is compared with this origin, not with that
  // of the hop before it.
  const std::string first_origin = first->origin();

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  // One fixed point in time, so each hop gets only what earlier ones left: with a 30 second
  // timeout and 20 spent on redirects, the next transfer has 10.
  if (options_.timeout) deadline = Clock::now() + *options_.timeout;
  const auto timed_out = [&] {
    if (!options_.timeout) return std::string("operation timed out");
    return fmt::format("operation timed out after {} milliseconds", options_.timeout->count());
  };

  url::Url current = std::move(*first);
  for (int hop = 0;; ++hop) {
    // The limit is for the whole request, redirects included.
    if (deadline && Clock::now() >= *deadline) return std::unexpected(request_error(timed_out()));
    HopReceiver receiver(sink, current);
    const detail::Request request{
        .url = current,
        .proxy = proxies_->proxy_for(current),
        .headers = current.origin() == first_origin ? headers : other_origin_headers,
        .options = options_,
        .setup = transport_.get(),
        .deadline = deadline,
    };
    const auto done = detail::transfer(request, receiver);
    if (!done) {
      // Checked before the cause, so that a failure following the sink's own stop is not reported
      // as an error.
      if (receiver.stopped()) return std::move(receiver.response());
      using Cause = detail::Failure::Cause;
      const Cause cause = done.error().cause;
      const std::string text = cause == Cause::kTimedOut    ? timed_out()
                               : cause == Cause::kCancelled ? std::string("cancelled")
                                                            : done.error().text;
      // Once the sink has the head, a failure belongs to the body and gets its own kind. A
      // cancellation remains a request error at either stage.
      if (receiver.delivered() && cause != Cause::kCancelled) {
        return std::unexpected(
            Error{Error::Kind::kBody, fmt::format("error decoding response body: {}", text)});
      }
      return std::unexpected(request_error(text));
    }
    if (!receiver.refused().empty()) return std::unexpected(request_error(receiver.refused()));
    if (receiver.next()) {
      // Hop 0 is the original request, so ten redirects are followed in up to eleven requests, and
      // a redirect in the eleventh answer is the error.
      if (hop == kMaxRedirects) {
        return std::unexpected(
            request_error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
      }
      current = std::move(*receiver.next());
      continue;
    }
    // Reached when the transport reports success without having called on_head().
    if (!receiver.delivered()) return std::unexpected(request_error("no response"));
    return std::move(receiver.response());
  }
}

std::expected<Client::Answer, Error> Client::get(std::string_view url,
                                                 const HeaderList& headers) const {
  std::string body;
  BodySink sink;
  // The reservation only saves regrowth; the body's real size comes from the chunks. A length with
  // trailing text, such as "12x", leaves `end` on the 'x' and reserves nothing. An announced
  // 104857600 bytes reserves 67108864, and a number too large for strtoull is capped in the same
  // way.
  sink.on_response = [&](const Response& response) {
    if (const auto length = response.header("Content-Length")) {
      char* end = nullptr;
      const std::string text(detail::trim(*length));
      const unsigned long long announced = std::strtoull(text.c_str(), &end, 10);
      if (!text.empty() && *end == '\0') {
        body.reserve(
            static_cast<std::size_t>(std::min<unsigned long long>(announced, kMaxReserve)));
      }
    }
    return true;
  };
  sink.on_chunk = [&](std::span<const std::uint8_t> chunk) {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto response = get(url, headers, sink);
  // A body that broke off is discarded with the error; the caller never gets a partial one from
  // this overload.
  if (!response) return std::unexpected(std::move(response.error()));
  return Answer{std::move(*response), std::move(body)};
}

}  // namespace dovra::http
