// One request over libcurl, the Debian library: redirects, proxies and the environment are the
// client's business (http.cpp), so libcurl is told all of it explicitly and reads nothing itself.
//
// libcurl and OpenSSL are loaded when the first client is made, not with the program: with
// libcurl's own dependencies they are a dozen libraries that every start-up would otherwise map
// and relocate (some 8 % of the window's first paint), for an update check that may never come.

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>

#include "support/http/transfer.hpp"

namespace dovra::http::detail {

namespace {

// The functions of libcurl and OpenSSL the transfer calls, resolved at run time; the headers give
// their types only.
struct Api {
  decltype(&::curl_global_init) curl_global_init;
  decltype(&::curl_easy_init) curl_easy_init;
  decltype(&::curl_easy_setopt) curl_easy_setopt;
  decltype(&::curl_easy_perform) curl_easy_perform;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup;
  decltype(&::curl_easy_strerror) curl_easy_strerror;
  decltype(&::curl_slist_append) curl_slist_append;
  decltype(&::curl_slist_free_all) curl_slist_free_all;
  decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store;
  decltype(&::X509_STORE_add_cert) X509_STORE_add_cert;
  decltype(&::X509_free) X509_free;
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::BIO_new_file) BIO_new_file;
  decltype(&::BIO_free) BIO_free;
  decltype(&::PEM_read_bio_X509) PEM_read_bio_X509;
};

// Loads the libraries once, for the life of the process, and initialises libcurl; the loader's
// or libcurl's complaint when that fails.
const std::expected<Api, std::string>& api() {
  static const std::expected<Api, std::string> loaded = []() -> std::expected<Api, std::string> {
    Api functions{};
    std::string missing;
    const auto open = [&](const char* name) -> void* {
      void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr && missing.empty()) {
        const char* why = ::dlerror();
        missing = why != nullptr ? why : name;
      }
      return library;
    };
    void* curl = open(DOVRA_CURL_LIBRARY);
    void* ssl = open(DOVRA_SSL_LIBRARY);
    void* crypto = open(DOVRA_CRYPTO_LIBRARY);
    if (!missing.empty()) return std::unexpected("libcurl could not be loaded: " + missing);
    const auto resolve = [&](auto& function, void* library, const char* name) {
      function =
          reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      if (function == nullptr && missing.empty()) missing = name;
    };
#define DOVRA_RESOLVE(library, name) resolve(functions.name, library, #name)
    DOVRA_RESOLVE(curl, curl_global_init);
    DOVRA_RESOLVE(curl, curl_easy_init);
    DOVRA_RESOLVE(curl, curl_easy_setopt);
    DOVRA_RESOLVE(curl, curl_easy_perform);
    DOVRA_RESOLVE(curl, curl_easy_cleanup);
    DOVRA_RESOLVE(curl, curl_easy_strerror);
    DOVRA_RESOLVE(curl, curl_slist_append);
    DOVRA_RESOLVE(curl, curl_slist_free_all);
    DOVRA_RESOLVE(ssl, SSL_CTX_get_cert_store);
    DOVRA_RESOLVE(crypto, X509_STORE_add_cert);
    DOVRA_RESOLVE(crypto, X509_free);
    DOVRA_RESOLVE(crypto, ERR_clear_error);
    DOVRA_RESOLVE(crypto, BIO_new_file);
    DOVRA_RESOLVE(crypto, BIO_free);
    DOVRA_RESOLVE(crypto, PEM_read_bio_X509);
#undef DOVRA_RESOLVE
    if (!missing.empty()) return std::unexpected("libcurl could not be loaded: no " + missing);
    if (functions.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return std::unexpected(std::string("libcurl could not be initialised"));
    }
    return functions;
  }();
  return loaded;
}

// Only called once api() has succeeded (a client exists only then).
const Api& loaded_api() {
  return *api();
}

}  // namespace

// The certificates of ClientOptions::extra_roots, read once.
struct TransportSetup {
  std::vector<X509*> extra_roots;

  TransportSetup() = default;
  TransportSetup(const TransportSetup&) = delete;
  TransportSetup& operator=(const TransportSetup&) = delete;
  ~TransportSetup() {
    for (X509* certificate : extra_roots) loaded_api().X509_free(certificate);
  }
};

namespace {

// libcurl's receive buffer: large reads keep the per-chunk cost low on fast downloads.
constexpr long kReceiveBuffer = 512 * 1024;

// Adds the extra roots to the connection's certificate store; libcurl loads the system's trusted
// roots into the same store, so both sets are trusted.
CURLcode add_roots(CURL*, void* ssl_ctx, void* setup) {
  const Api& f = loaded_api();
  X509_STORE* store = f.SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* certificate : static_cast<const TransportSetup*>(setup)->extra_roots) {
    f.X509_STORE_add_cert(store, certificate);  // a root already present is no failure
  }
  f.ERR_clear_error();
  return CURLE_OK;
}

struct Transfer {
  Receiver& receiver;
  const std::function<bool()>& cancelled;
  Response response;
  bool headed = false;    // on_head was called
  bool declined = false;  // the receiver wants no more
  bool was_cancelled = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.headed) return length;  // trailers after the body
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
    if (response.status >= 100 && response.status < 200) return length;
    transfer.headed = true;
    if (!transfer.receiver.on_head(std::move(response))) {
      transfer.declined = true;
      return 0;
    }
  } else {
    add_header_line(response.headers, line);
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.headed) {
    transfer.headed = true;
    if (!transfer.receiver.on_head(std::move(transfer.response))) {
      transfer.declined = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (!transfer.receiver.on_chunk({reinterpret_cast<const std::uint8_t*>(data), length})) {
    transfer.declined = true;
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
  void operator()(CURL* easy) const { loaded_api().curl_easy_cleanup(easy); }
};
struct ListDelete {
  void operator()(curl_slist* list) const { loaded_api().curl_slist_free_all(list); }
};
using HeaderLines = std::unique_ptr<curl_slist, ListDelete>;

// libcurl's header lines for the request.
std::optional<HeaderLines> header_lines(const HeaderList& headers) {
  HeaderLines lines;
  const auto append = [&](const std::string& line) {
    curl_slist* appended = loaded_api().curl_slist_append(lines.get(), line.c_str());
    if (appended == nullptr) return false;
    (void)lines.release();  // the list grew in place or `appended` is its new head
    lines.reset(appended);
    return true;
  };
  bool has_accept = false;
  for (const auto& [name, value] : headers) {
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

}  // namespace

std::expected<std::shared_ptr<const TransportSetup>, std::string> prepare_transport(
    const ClientOptions& options) {
  const auto& loaded = api();
  if (!loaded) return std::unexpected(loaded.error());
  const Api& f = *loaded;
  auto setup = std::make_shared<TransportSetup>();
  if (!options.extra_roots) return setup;
  const std::filesystem::path& path = *options.extra_roots;
  BIO* file = f.BIO_new_file(path.c_str(), "r");
  if (file == nullptr) {
    f.ERR_clear_error();
    return std::unexpected(fmt::format("cannot read the extra roots file {}", path.string()));
  }
  while (X509* certificate = f.PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    setup->extra_roots.push_back(certificate);
  }
  f.ERR_clear_error();
  f.BIO_free(file);
  if (setup->extra_roots.empty()) {
    return std::unexpected(fmt::format("no certificate in the extra roots file {}", path.string()));
  }
  return setup;
}

bool transport_supports_proxy(std::string_view) {
  return true;  // every scheme parse_proxy() knows
}

std::expected<void, Failure> transfer(const Request& request, Receiver& receiver) {
  const auto failed = [](std::string text) {
    return std::unexpected(Failure{Failure::Cause::kFailed, std::move(text)});
  };
  const Api& f = loaded_api();
  auto lines = header_lines(request.headers);
  if (!lines) return failed("out of memory");
  std::unique_ptr<CURL, EasyDelete> handle(f.curl_easy_init());
  if (!handle) return failed("libcurl could not start a transfer");
  CURL* easy = handle.get();
  const ClientOptions& options = request.options;
  Transfer transfer{receiver, options.cancelled, {}};
  std::array<char, CURL_ERROR_SIZE> message{};
  const std::string url(without_fragment(request.url));
  // An empty proxy text keeps libcurl from reading the environment's.
  const std::string proxy = request.proxy ? request.proxy->address() : std::string();

  CURLcode set = CURLE_OK;
  const auto option = [&](CURLoption which, auto value) {
    // Parenthesised: curl.h makes the name a type-checking macro.
    if (set == CURLE_OK) set = (f.curl_easy_setopt)(easy, which, value);
  };
  option(CURLOPT_ERRORBUFFER, message.data());
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_FOLLOWLOCATION, 0L);
  option(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  option(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  option(CURLOPT_PROXY, proxy.c_str());
  if (request.proxy && !request.proxy->username.empty()) {
    option(CURLOPT_PROXYUSERNAME, request.proxy->username.c_str());
    option(CURLOPT_PROXYPASSWORD, request.proxy->password.c_str());
  }
  option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  option(CURLOPT_HTTPHEADER, lines->get());
  option(CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
  option(CURLOPT_SSL_VERIFYHOST,
         options.accept_invalid_certs || options.accept_invalid_hostnames ? 0L : 2L);
  if (request.setup != nullptr && !request.setup->extra_roots.empty()) {
    // With its store cache on, libcurl would swap in a cached store and drop the extra roots.
    option(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    option(CURLOPT_SSL_CTX_FUNCTION, &add_roots);
    option(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<TransportSetup*>(request.setup)));
  }
  option(CURLOPT_HEADERFUNCTION, &on_header);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  option(CURLOPT_WRITEFUNCTION, &on_body);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (options.cancelled) {
    option(CURLOPT_NOPROGRESS, 0L);
    option(CURLOPT_XFERINFOFUNCTION, &on_progress);
    option(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  }
  if (request.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *request.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Failure{Failure::Cause::kTimedOut, {}});
    option(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  if (set != CURLE_OK)
    return failed(fmt::format("libcurl refused an option: {}", f.curl_easy_strerror(set)));

  const CURLcode result = f.curl_easy_perform(easy);
  if (transfer.declined) return {};
  if (result == CURLE_OK) {
    if (!transfer.headed) receiver.on_head(std::move(transfer.response));
    return {};
  }
  if (transfer.was_cancelled) return std::unexpected(Failure{Failure::Cause::kCancelled, {}});
  if (result == CURLE_OPERATION_TIMEDOUT && request.deadline) {
    return std::unexpected(Failure{Failure::Cause::kTimedOut, {}});
  }
  return failed(message[0] != '\0' ? std::string(message.data())
                                   : std::string(f.curl_easy_strerror(result)));
}

}  // namespace dovra::http::detail
