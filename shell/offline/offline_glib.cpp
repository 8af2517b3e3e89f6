// The load errors of WebKitGTK, as GLib names them, to the offline page's failures.
#include <gio/gio.h>

#include "shell/offline/offline.hpp"

namespace dovra::shell::offline {

// classify_io and classify pass no certificate flags on, so nothing here translates them at run
// time; a GLib value that differed from ours stops the build instead.
static_assert(unsigned{kUnknownAuthority} == unsigned{G_TLS_CERTIFICATE_UNKNOWN_CA});
static_assert(unsigned{kBadIdentity} == unsigned{G_TLS_CERTIFICATE_BAD_IDENTITY});
static_assert(unsigned{kNotActivated} == unsigned{G_TLS_CERTIFICATE_NOT_ACTIVATED});
static_assert(unsigned{kExpired} == unsigned{G_TLS_CERTIFICATE_EXPIRED});
static_assert(unsigned{kRevoked} == unsigned{G_TLS_CERTIFICATE_REVOKED});
static_assert(unsigned{kInsecureAlgorithm} == unsigned{G_TLS_CERTIFICATE_INSECURE});
static_assert(unsigned{kGenericError} == unsigned{G_TLS_CERTIFICATE_GENERIC_ERROR});

namespace {

// Domains are compared as whole strings, so each must equal the text of GLib's quark exactly; with
// any difference classify would give nothing for that domain.
constexpr std::string_view kIoDomain = "g-io-error-quark";
constexpr std::string_view kResolverDomain = "g-resolver-error-quark";
constexpr std::string_view kTlsDomain = "g-tls-error-quark";
constexpr std::string_view kHttpSessionDomain = "soup-session-error-quark";
constexpr std::string_view kEngineNetworkDomain = "WebKitNetworkError";
// WebKitNetworkError codes (webkit_network_error_quark).
constexpr int kEngineFailed = 399;
constexpr int kEngineTransport = 300;

// Only a cancelled load gives nothing. A code without a case of its own still counts as a failure
// to reach the host, so it gets the offline page.
std::optional<Failure> classify_io(int code) {
  switch (code) {
    case G_IO_ERROR_CANCELLED:
      return std::nullopt;  // a new navigation replaced the load
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return Failure::kNoNetwork;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return Failure::kNameNotFound;
    case G_IO_ERROR_CONNECTION_REFUSED:
      return Failure::kRefused;
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_PARTIAL_INPUT:
      return Failure::kReset;
    case G_IO_ERROR_TIMED_OUT:
      return Failure::kTimedOut;
    default:
      return Failure::kUnreachable;
  }
}

}  // namespace

// Picks a failure by domain first, and by code only for the GIO and engine domains, then lets
// without_network adjust it.
std::optional<Failure> classify(std::string_view domain, int code, bool network_available) {
  std::optional<Failure> failure;
  if (domain == kIoDomain) {
    failure = classify_io(code);
  } else if (domain == kResolverDomain) {
    failure = Failure::kNameNotFound;
  } else if (domain == kTlsDomain) {
    // Returns at once, past without_network, so the network state has no say in a TLS failure.
    return Failure::kInsecure;
  } else if (domain == kHttpSessionDomain) {
    failure = Failure::kUnreachable;
  } else if (domain == kEngineNetworkDomain &&
             (code == kEngineFailed || code == kEngineTransport)) {
    // Any other engine code leaves `failure` empty: 302, say, equals neither 399 nor 300 and ends
    // as nothing.
    failure = Failure::kUnreachable;
  }
  // Cancelled loads and unknown domains both stop here, before the dereference below.
  if (!failure) return std::nullopt;
  return without_network(*failure, network_available);
}

}  // namespace dovra::shell::offline
