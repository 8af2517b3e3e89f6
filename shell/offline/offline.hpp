// The offline page: what the window shows in place of the web application when its main frame
// cannot be loaded, and when the window tries again. Free of any window system: the backend hands
// in the load error as GLib names it (error domain, code, TLS certificate flags) and shows the
// page this unit writes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::shell::offline {

// Why a load failed, as far as the user needs to know.
enum class Failure {
  kNoNetwork,     // the computer has no route to any network
  kNameNotFound,  // the host's name could not be resolved
  kRefused,       // nothing listens at the host
  kReset,         // the connection was closed or reset before an answer
  kTimedOut,      // no answer in time
  kUnreachable,   // any other failure to reach the host (host unreachable, proxy...)
  kInsecure,      // TLS: the certificate or the secure connection failed
};

// Whether a failed load's address is a web page's (http or https): only those get the offline
// page; the shell's own pages and documents of other schemes keep the engine's handling.
inline bool is_web_address(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

// The failure of a main-frame load, from its GError domain name (g_quark_to_string) and code;
// nothing when the error is no failure to reach the host (a cancelled load, a policy decision, a
// download...): those keep the engine's own handling. Without a network (as the system reports
// it), a name not found, a host not reached and a timeout are kNoNetwork.
std::optional<Failure> classify(std::string_view domain, int code, bool network_available = true);

// The failure of a main-frame navigation of a WebView2 web view, from its
// COREWEBVIEW2_WEB_ERROR_STATUS; nothing for a cancelled navigation and the other errors the
// runtime keeps its own handling for. Built on every system (offline.cpp); `classify` needs GLib
// (offline_glib.cpp).
std::optional<Failure> classify_web_error(int status, bool network_available = true);
// The certificate's problems (CertificateProblem) a WebView2 web error status names.
unsigned certificate_problems_of_web_error(int status);

// kNoNetwork for a failure that says no more than that when the system reports no network.
Failure without_network(Failure failure, bool network_available);

// The problems of a server's certificate, as flags. The values are GLib's GTlsCertificateFlags,
// which WebKitGTK reports as they are.
enum CertificateProblem : unsigned {
  kUnknownAuthority = 1,
  kBadIdentity = 2,
  kNotActivated = 4,
  kExpired = 8,
  kRevoked = 16,
  kInsecureAlgorithm = 32,
  kGenericError = 64,
};

// Whether the window tries again by itself after this failure. An insecure connection does not
// mend by waiting, and retrying it would only repeat the warning.
bool retries_by_itself(Failure failure);

// What failed, in one plain sentence. `certificate_flags` (CertificateProblem) names the
// certificate's problem for kInsecure; 0 when the engine gave none.
std::string sentence(Failure failure, unsigned certificate_flags = 0);

// The page shown as the error page of `failed_uri`: the sentence, the host and a Retry button
// that loads `failed_uri` again, white on `background` (a CSS colour: the placeholder page's).
// Every text is escaped.
std::string page(Failure failure, std::string_view failed_uri, std::string_view background,
                 unsigned certificate_flags = 0);

// The wait before the next automatic retry: 1, 2, 4 ... seconds, at most 60. Reset once a page
// has loaded.
class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kLongest{60};

  // The wait before the next try; each call doubles the one after, up to kLongest.
  std::chrono::seconds next();
  void reset() { next_ = kFirst; }

 private:
  std::chrono::seconds next_ = kFirst;
};

// `text` with &, <, >, " and ' written as character references, for element content and quoted
// attribute values alike.
std::string escape_html(std::string_view text);

}  // namespace dovra::shell::offline
