#include "support/http/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

namespace dovra::http {

struct detail::ExtraRoots {
  std::vector<X509*> certificates;

  ExtraRoots() = default;
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;
  ~ExtraRoots() {
    for (X509* certificate : certificates) X509_free(certificate);
  }
};

namespace {

// libcurl's receive buffer: large reads keep the per-chunk cost low on fast downloads.
constexpr long kReceiveBuffer = 512 * 1024;
constexpr long kMaxRedirects = 10;
// get() without a sink reserves the announced length up to this much; beyond it the body grows.
constexpr std::size_t kMaxReserve = 64 * 1024 * 1024;

constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                           "socks4a", "socks5", "socks5h"};

struct ReasonEntry {
  int status;
  std::string_view phrase;
};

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

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

Error builder_error(std::string_view text) {
  return Error{Error::Kind::kBuilder, fmt::format("builder error: {}", text)};
}

// Checks a proxy text and gives it with its scheme spelled out ("host:3128" is an HTTP proxy),
// or why libcurl could not use it.
std::expected<std::string, std::string> usable_proxy(std::string_view text) {
  std::string url(trim(text));
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::unexpected(std::string("out of memory"));
  std::expected<std::string, std::string> result = url;
  if (const CURLUcode code =
          curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      code != CURLUE_OK) {
    result = std::unexpected(std::string(curl_url_strerror(code)));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
      result = std::unexpected(std::string("no scheme"));
    } else {
      const std::string_view name = scheme;
      if (std::find(kProxySchemes.begin(), kProxySchemes.end(), name) == kProxySchemes.end()) {
        result = std::unexpected(fmt::format("unsupported proxy scheme \"{}\"", name));
      }
      curl_free(scheme);
    }
  }
  curl_url_cleanup(parsed);
  return result;
}

// libcurl's no-proxy list: host names and domains separated by commas, "*" for all.
std::string no_proxy_list(std::string_view text) {
  std::string list;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      if (!list.empty()) list += ',';
      list += entry;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

std::expected<std::shared_ptr<const detail::ExtraRoots>, Error> read_roots(
    const std::filesystem::path& path) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) {
    ERR_clear_error();
    return std::unexpected(
        builder_error(fmt::format("cannot read the extra roots file {}", path.string())));
  }
  auto roots = std::make_shared<detail::ExtraRoots>();
  while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    roots->certificates.push_back(certificate);
  }
  ERR_clear_error();
  BIO_free(file);
  if (roots->certificates.empty()) {
    return std::unexpected(
        builder_error(fmt::format("no certificate in the extra roots file {}", path.string())));
  }
  return roots;
}

// Adds the extra roots to the connection's certificate store; libcurl loads the system's trusted
// roots into the same store, so both sets are trusted.
CURLcode add_roots(CURL*, void* ssl_ctx, void* roots) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* certificate : static_cast<const detail::ExtraRoots*>(roots)->certificates) {
    X509_STORE_add_cert(store, certificate);  // a root already present is no failure
  }
  ERR_clear_error();
  return CURLE_OK;
}

struct Transfer {
  const BodySink& sink;
  const std::function<bool()>& cancelled;
  Response response;
  bool delivered = false;  // the final response went to on_response
  bool redirect = false;   // the response is a redirect to follow: its body is skipped
  bool stopped = false;    // the sink asked to stop
  bool was_cancelled = false;

  bool deliver() {
    delivered = true;
    if (sink.on_response && !sink.on_response(response)) stopped = true;
    return !stopped;
  }
};

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.delivered || transfer.redirect) return length;  // trailers after the body
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& response = transfer.response;

  if (line.starts_with("HTTP/")) {
    // Every response, interim ones included, starts afresh.
    response.headers.clear();
    response.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (char digit : line.substr(space + 1, 3)) {
        if (digit < '0' || digit > '9') {
          response.status = 0;
          break;
        }
        response.status = response.status * 10 + (digit - '0');
      }
    }
  } else if (line.empty()) {
    const int status = response.status;
    if (status >= 100 && status < 200) return length;
    if (is_redirect(status) && response.header("Location")) {
      transfer.redirect = true;
      return length;
    }
    if (!transfer.deliver()) return 0;
  } else if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
    // An obsolete folded line continues the previous header's value.
    std::string& value = response.headers.back().second;
    const std::string_view more = trim(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim(line.substr(colon + 1))));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.redirect) return length;
  if (!transfer.delivered && !transfer.deliver()) return CURL_WRITEFUNC_ERROR;
  if (transfer.sink.on_chunk &&
      !transfer.sink.on_chunk({reinterpret_cast<const std::uint8_t*>(data), length})) {
    transfer.stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.cancelled()) {
    transfer.was_cancelled = true;
    return 1;
  }
  return 0;
}

struct EasyDelete {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDelete {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderLines = std::unique_ptr<curl_slist, ListDelete>;

// libcurl's header lines for the request. Without `credentials`, Authorization and Cookie are
// left out: they are not for another origin than the first.
std::optional<HeaderLines> header_lines(const HeaderList& headers, bool credentials) {
  HeaderLines lines;
  const auto append = [&](const std::string& line) {
    curl_slist* appended = curl_slist_append(lines.get(), line.c_str());
    if (appended == nullptr) return false;
    (void)lines.release();  // the list grew in place or `appended` is its new head
    lines.reset(appended);
    return true;
  };
  bool has_accept = false;
  for (const auto& [name, value] : headers) {
    if (!credentials &&
        (equals_ignoring_case(name, "Authorization") || equals_ignoring_case(name, "Cookie"))) {
      continue;
    }
    has_accept = has_accept || equals_ignoring_case(name, "Accept");
    // libcurl reads "Name:" as "remove the header" and sends "Name;" as an empty one.
    if (!append(trim(value).empty() ? fmt::format("{};", name)
                                    : fmt::format("{}: {}", name, value))) {
      return std::nullopt;
    }
  }
  // Without this libcurl would add "Accept: */*" of its own.
  if (!has_accept && !append("Accept:")) return std::nullopt;
  return lines;
}

// "scheme://host:port" of a URL (empty when it does not parse), to tell whether a redirect
// leaves the first origin.
std::string origin_of(const std::string& url) {
  std::string origin;
  CURLU* parsed = curl_url();
  if (parsed != nullptr &&
      curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = fmt::format("{}://{}:{}", scheme, host, port);
      std::transform(origin.begin(), origin.end(), origin.begin(), lower);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(int status) {
  const auto* end = std::end(kReasons);
  const auto* found =
      std::lower_bound(std::begin(kReasons), end, status,
                       [](const ReasonEntry& entry, int value) { return entry.status < value; });
  if (found == end || found->status != status) return std::nullopt;
  return found->phrase;
}

std::string status_text(int status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

bool is_header_name(std::string_view name) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool same_header_name(std::string_view a, std::string_view b) {
  return equals_ignoring_case(a, b);
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

std::expected<Client, Error> Client::create(ClientOptions options) {
  if (!global_init()) return std::unexpected(builder_error("libcurl could not be initialised"));

  Proxies proxies;
  if (options.proxy) {
    auto proxy = usable_proxy(*options.proxy);
    if (!proxy) {
      return std::unexpected(
          builder_error(fmt::format("unusable proxy \"{}\": {}", *options.proxy, proxy.error())));
    }
    proxies.http = proxies.https = *proxy;
  } else {
    const auto read = [&](std::string_view lower_name,
                          std::string_view upper_name) -> std::optional<std::string> {
      for (std::string_view name : {lower_name, upper_name}) {
        std::optional<std::string> value;
        if (options.get_env) {
          value = options.get_env(name);
        } else if (const char* text = std::getenv(std::string(name).c_str())) {
          value = text;
        }
        if (value && !trim(*value).empty()) return value;
      }
      return std::nullopt;
    };
    // An environment proxy libcurl cannot use is passed over, as if it were not set.
    const auto proxy_from = [&](std::string_view lower_name,
                                std::string_view upper_name) -> std::string {
      const auto text = read(lower_name, upper_name);
      if (!text) return {};
      return usable_proxy(*text).value_or(std::string());
    };
    const std::string all = proxy_from("all_proxy", "ALL_PROXY");
    proxies.http = proxy_from("http_proxy", "HTTP_PROXY");
    proxies.https = proxy_from("https_proxy", "HTTPS_PROXY");
    if (proxies.http.empty()) proxies.http = all;
    if (proxies.https.empty()) proxies.https = all;
    proxies.no_proxy = no_proxy_list(read("no_proxy", "NO_PROXY").value_or(std::string()));
  }

  std::shared_ptr<const detail::ExtraRoots> roots;
  if (options.extra_roots) {
    auto read = read_roots(*options.extra_roots);
    if (!read) return std::unexpected(read.error());
    roots = std::move(*read);
  }
  return Client(std::move(options), std::move(proxies), std::move(roots));
}

std::expected<Response, Error> Client::get(std::string_view url, const HeaderList& headers,
                                           const BodySink& sink) const {
  const auto request_error = [&](std::string_view text) {
    return Error{Error::Kind::kRequest,
                 fmt::format("error sending request for url ({}): {}", url, text)};
  };

  for (const auto& [name, value] : headers) {
    if (!is_header_name(name)) {
      return std::unexpected(builder_error(fmt::format("invalid header name \"{}\"", name)));
    }
    if (!is_header_value(value)) {
      return std::unexpected(builder_error(fmt::format("invalid value for header {}", name)));
    }
  }
  auto all_lines = header_lines(headers, true);
  auto other_origin_lines = header_lines(headers, false);
  if (!all_lines || !other_origin_lines) return std::unexpected(request_error("out of memory"));

  std::unique_ptr<CURL, EasyDelete> handle(curl_easy_init());
  if (!handle) return std::unexpected(request_error("libcurl could not start a transfer"));
  CURL* easy = handle.get();
  Transfer transfer{sink, options_.cancelled, {}};
  std::array<char, CURL_ERROR_SIZE> message{};

  CURLcode set = CURLE_OK;
  const auto option = [&](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(easy, which, value);
  };
  option(CURLOPT_ERRORBUFFER, message.data());
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here rather than by libcurl, so that each hop gets the proxy of its
  // own scheme.
  option(CURLOPT_FOLLOWLOCATION, 0L);
  option(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  option(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  option(CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  option(CURLOPT_SSL_VERIFYPEER, options_.accept_invalid_certs ? 0L : 1L);
  option(CURLOPT_SSL_VERIFYHOST,
         options_.accept_invalid_certs || options_.accept_invalid_hostnames ? 0L : 2L);
  if (roots_) {
    // With its store cache on, libcurl would swap in a cached store and drop the extra roots.
    option(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    option(CURLOPT_SSL_CTX_FUNCTION, &add_roots);
    option(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<detail::ExtraRoots*>(roots_.get())));
  }
  option(CURLOPT_HEADERFUNCTION, &on_header);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (options_.cancelled) {
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &on_progress);
    option(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + options_.timeout.value_or(std::chrono::milliseconds(0));
  std::string current(url);
  const std::string first_origin = origin_of(current);
  for (long hop = 0;; ++hop) {
    const bool secure = starts_with_ignoring_case(current, "https:");
    option(CURLOPT_URL, current.c_str());
    option(CURLOPT_PROXY, (secure ? proxies_.https : proxies_.http).c_str());
    option(CURLOPT_HTTPHEADER, (hop == 0 || origin_of(current) == first_origin)
                                   ? all_lines->get()
                                   : other_origin_lines->get());
    if (options_.timeout) {
      // The limit is for the whole request, redirects included.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return std::unexpected(request_error(
            fmt::format("Operation timed out after {} milliseconds", options_.timeout->count())));
      }
      option(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (set != CURLE_OK) {
      return std::unexpected(
          builder_error(fmt::format("libcurl refused an option: {}", curl_easy_strerror(set))));
    }

    message[0] = '\0';
    transfer.redirect = false;
    const CURLcode result = curl_easy_perform(easy);
    if (result != CURLE_OK) {
      if (transfer.stopped) return std::move(transfer.response);
      const std::string_view text = message[0] != '\0'
                                        ? std::string_view(message.data())
                                        : std::string_view(curl_easy_strerror(result));
      if (transfer.delivered && !transfer.was_cancelled) {
        return std::unexpected(
            Error{Error::Kind::kBody, fmt::format("error decoding response body: {}", text)});
      }
      return std::unexpected(request_error(text));
    }
    if (transfer.redirect) {
      char* next = nullptr;
      // libcurl resolves the Location against the URL it came from.
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr) {
        if (hop == kMaxRedirects) {
          return std::unexpected(
              request_error(fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
        }
        current = next;
        continue;
      }
    }
    if (!transfer.delivered) transfer.deliver();
    return std::move(transfer.response);
  }
}

std::expected<Client::Answer, Error> Client::get(std::string_view url,
                                                 const HeaderList& headers) const {
  std::string body;
  BodySink sink;
  sink.on_response = [&](const Response& response) {
    if (const auto length = response.header("Content-Length")) {
      char* end = nullptr;
      const std::string text(trim(*length));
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
  if (!response) return std::unexpected(std::move(response.error()));
  return Answer{std::move(*response), std::move(body)};
}

}  // namespace dovra::http
