#include "shell/offline/offline.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "support/url/url.hpp"

namespace dovra::shell::offline {

std::optional<Failure> classify_web_error(int status, bool network_available) {
  // COREWEBVIEW2_WEB_ERROR_STATUS, as the runtime numbers it.
  enum : int {
    kUnknown = 0,
    kCommonNameIncorrect = 1,
    kCertificateExpired = 2,
    kClientCertificate = 3,
    kCertificateRevoked = 4,
    kCertificateInvalid = 5,
    kServerUnreachable = 6,
    kTimeout = 7,
    kInvalidServerResponse = 8,
    kConnectionAborted = 9,
    kConnectionReset = 10,
    kDisconnected = 11,
    kCannotConnect = 12,
    kHostNameNotResolved = 13,
    kOperationCanceled = 14,
    kRedirectFailed = 15,
    kUnexpectedError = 16,
  };
  std::optional<Failure> failure;
  switch (status) {
    case kCommonNameIncorrect:
    case kCertificateExpired:
    case kClientCertificate:
    case kCertificateRevoked:
    case kCertificateInvalid:
      return Failure::kInsecure;
    case kDisconnected:
      return Failure::kNoNetwork;
    case kHostNameNotResolved:
      failure = Failure::kNameNotFound;
      break;
    case kCannotConnect:
      failure = Failure::kRefused;
      break;
    case kConnectionReset:
      failure = Failure::kReset;
      break;
    case kTimeout:
      failure = Failure::kTimedOut;
      break;
    case kServerUnreachable:
    case kInvalidServerResponse:
    case kUnexpectedError:
      failure = Failure::kUnreachable;
      break;
    case kUnknown:
    case kConnectionAborted:
    case kOperationCanceled:
    case kRedirectFailed:
    default:
      // A navigation that another replaced or that became a download (the runtime reports
      // those as aborted or cancelled), an error page of the server, a refused redirect, a login
      // asked for: the runtime's own handling.
      return std::nullopt;
  }
  return without_network(*failure, network_available);
}

unsigned certificate_problems_of_web_error(int status) {
  switch (status) {
    case 1:
      return kBadIdentity;
    case 2:
      return kExpired;
    case 4:
      return kRevoked;
    case 5:
      return kGenericError;
    default:
      return 0;
  }
}

Failure without_network(Failure failure, bool network_available) {
  // Without a network, a name that cannot be looked up or a host that cannot be reached says no
  // more than that; a host that answered (refused, reset) was reached all the same.
  if (!network_available && (failure == Failure::kNameNotFound ||
                             failure == Failure::kUnreachable || failure == Failure::kTimedOut)) {
    return Failure::kNoNetwork;
  }
  return failure;
}

bool retries_by_itself(Failure failure) {
  return failure != Failure::kInsecure;
}

std::string sentence(Failure failure, unsigned certificate_flags) {
  switch (failure) {
    case Failure::kNoNetwork:
      return "This computer is not connected to a network.";
    case Failure::kNameNotFound:
      return "The server's address could not be found.";
    case Failure::kRefused:
      return "The server refused the connection.";
    case Failure::kReset:
      return "The connection to the server was interrupted.";
    case Failure::kTimedOut:
      return "The server did not answer in time.";
    case Failure::kUnreachable:
      return "The server could not be reached.";
    case Failure::kInsecure:
      break;
  }
  // In the order the problems are named.
  static constexpr std::array<std::pair<unsigned, std::string_view>, 7> kProblems{{
      {kBadIdentity, "is for another site"},
      {kUnknownAuthority, "is not signed by a trusted authority"},
      {kExpired, "has expired"},
      {kNotActivated, "is not valid yet"},
      {kRevoked, "has been revoked"},
      {kInsecureAlgorithm, "uses an insecure algorithm"},
      {kGenericError, "could not be checked"},
  }};
  std::vector<std::string_view> named;
  for (const auto& [flag, problem] : kProblems) {
    if ((certificate_flags & flag) != 0) named.push_back(problem);
  }
  if (named.empty()) return "The secure connection to the server could not be set up.";
  std::string text = "The connection is not secure: the server's certificate ";
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) text += i + 1 == named.size() ? " and " : ", ";
    text += named[i];
  }
  return text + ".";
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string page(Failure failure, std::string_view failed_uri, std::string_view background,
                 unsigned certificate_flags) {
  std::string host;
  if (auto url = url::Url::parse(failed_uri)) host = std::string(url->hostname());
  if (host.empty()) host = std::string(failed_uri);
  // The Retry button loads the failed address again (a reload would load a blank page, since
  // this page stands in for a load that never happened); the address is read from the
  // attribute, so the script itself is constant.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<title>Dovra</title>\n<style>\n"
      "body { background-color: ";
  html += escape_html(background);
  html +=
      "; color: white; display: flex; flex-direction: column; justify-content: center;"
      " align-items: center; height: 100vh; margin: 0; font-family: sans-serif;"
      " text-align: center; }\n"
      "p { margin: 0 2em 1em; }\n.host { color: #b5bac1; }\n"
      "button { margin-top: 1em; padding: 0.5em 1.5em; font: inherit; color: white;"
      " background-color: #4e5058; border: 0; border-radius: 4px; cursor: pointer; }\n"
      "button:hover { background-color: #6d6f78; }\n</style>\n</head>\n<body>\n<p class=\"what\">";
  html += escape_html(sentence(failure, certificate_flags));
  html += "</p>\n<p class=\"host\">";
  html += escape_html(host);
  html += "</p>\n<button id=\"retry\" type=\"button\" data-href=\"";
  html += escape_html(failed_uri);
  html +=
      "\">Retry</button>\n<script>\nconst retry = document.getElementById(\"retry\");\n"
      "retry.addEventListener(\"click\", () => location.replace(retry.dataset.href));\n"
      "</script>\n</body>\n</html>\n";
  return html;
}

std::chrono::seconds Backoff::next() {
  const auto wait = next_;
  next_ = std::min(next_ * 2, kLongest);
  return wait;
}

}  // namespace dovra::shell::offline
