// The offline page's decisions: which load error is which failure, what the page says, and when
// the window tries again.
#include "shell/offline/offline.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <vector>

namespace dovra::shell::offline {
namespace {

// One row of the table below: an error's domain and code plus the state of the network go in, and
// `expected` is what `classify` must answer. An empty `expected` means the error must not be
// treated as a failure at all.
struct ErrorCase {
  const char* name;
  std::string_view domain;
  int code;
  bool network_available;
  std::optional<Failure> expected;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `ErrorCase`; without it a failing row would be printed as raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class Classify : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Classify, GivesTheFailure) {
  const auto& c = GetParam();
  EXPECT_EQ(classify(c.domain, c.code, c.network_available), c.expected);
}

// `classify` takes the domain as text, so the GLib domains are spelled here as the strings behind
// their quarks, not as `GQuark` numbers, which can differ between runs.
constexpr std::string_view kIo = "g-io-error-quark";
constexpr std::string_view kResolver = "g-resolver-error-quark";
constexpr std::string_view kTls = "g-tls-error-quark";
constexpr std::string_view kEngine = "WebKitNetworkError";

// Rows that share a domain and code but differ in `network_available` pin down when the network
// state counts: a timeout turns from `kTimedOut` into `kNoNetwork` without a network, while a
// refusal stays `kRefused`. The engine's domain is split by code: 300 is a failure, 301 and 302
// are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Classify,
    ::testing::Values(
        ErrorCase{"NameNotFound", kResolver, G_RESOLVER_ERROR_NOT_FOUND, true,
                  Failure::kNameNotFound},
        ErrorCase{"NameLookupWithoutNetwork", kResolver, G_RESOLVER_ERROR_TEMPORARY_FAILURE, false,
                  Failure::kNoNetwork},
        ErrorCase{"Refused", kIo, G_IO_ERROR_CONNECTION_REFUSED, true, Failure::kRefused},
        // A host that answered was reached, whatever the system says of the network.
        ErrorCase{"RefusedWithoutNetwork", kIo, G_IO_ERROR_CONNECTION_REFUSED, false,
                  Failure::kRefused},
        ErrorCase{"Reset", kIo, G_IO_ERROR_CONNECTION_CLOSED, true, Failure::kReset},
        ErrorCase{"CutShort", kIo, G_IO_ERROR_PARTIAL_INPUT, true, Failure::kReset},
        ErrorCase{"NetworkUnreachable", kIo, G_IO_ERROR_NETWORK_UNREACHABLE, true,
                  Failure::kNoNetwork},
        ErrorCase{"HostUnreachable", kIo, G_IO_ERROR_HOST_UNREACHABLE, true, Failure::kUnreachable},
        ErrorCase{"ProxyFailed", kIo, G_IO_ERROR_PROXY_FAILED, true, Failure::kUnreachable},
        ErrorCase{"TimedOut", kIo, G_IO_ERROR_TIMED_OUT, true, Failure::kTimedOut},
        ErrorCase{"TimedOutWithoutNetwork", kIo, G_IO_ERROR_TIMED_OUT, false, Failure::kNoNetwork},
        ErrorCase{"EngineTransport", kEngine, 300, true, Failure::kUnreachable},
        ErrorCase{"Tls", kTls, G_TLS_ERROR_BAD_CERTIFICATE, true, Failure::kInsecure},
        ErrorCase{"TlsWithoutNetwork", kTls, G_TLS_ERROR_EOF, false, Failure::kInsecure},
        // A new navigation replaced the load: not a failure.
        ErrorCase{"EngineCancelled", kEngine, 302, true, std::nullopt},
        ErrorCase{"IoCancelled", kIo, G_IO_ERROR_CANCELLED, false, std::nullopt},
        // The engine's own errors that are no failure to reach the host keep its handling.
        ErrorCase{"UnknownProtocol", kEngine, 301, true, std::nullopt},
        ErrorCase{"PolicyInterrupted", "WebKitPolicyError", 102, true, std::nullopt},
        ErrorCase{"OtherDomain", "some-error-quark", 1, false, std::nullopt}),
    [](const ::testing::TestParamInfo<ErrorCase>& param_info) {
      // The row's name becomes the end of the test's name, as in
      // `Cases/Classify.GivesTheFailure/Refused`, so it must be unique and hold only letters,
      // digits and underscores.
      return std::string(param_info.param.name);
    });

TEST(Offline, OnlyAnInsecureConnectionWaitsForTheUser) {
  for (const auto failure : {Failure::kNoNetwork, Failure::kNameNotFound, Failure::kRefused,
                             Failure::kReset, Failure::kTimedOut, Failure::kUnreachable}) {
    // The sentence is printed on a mismatch to tell which failure of the loop it was.
    EXPECT_TRUE(retries_by_itself(failure)) << sentence(failure);
  }
  EXPECT_FALSE(retries_by_itself(Failure::kInsecure));
}

TEST(Offline, CertificateProblemsAreNamed) {
  EXPECT_EQ(sentence(Failure::kInsecure, G_TLS_CERTIFICATE_EXPIRED),
            "The connection is not secure: the server's certificate has expired.");
  // The flags are a bit mask, and every one set adds a reason. The reasons come in the sentence's
  // own order, not that of the flags here: wrong site first, then unknown authority, then revoked,
  // joined by a comma and a final "and".
  EXPECT_EQ(
      sentence(Failure::kInsecure, G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY |
                                       G_TLS_CERTIFICATE_REVOKED),
      "The connection is not secure: the server's certificate is for another site, is not "
      "signed by a trusted authority and has been revoked.");
  // With no flag set there is no certificate problem to name, so the whole sentence changes.
  EXPECT_EQ(sentence(Failure::kInsecure, 0),
            "The secure connection to the server could not be set up.");
}

TEST(Offline, PageSaysWhatFailedWhereAndEscapesEveryText) {
  const std::string html = page(Failure::kRefused, "https://dovra.app/", "#313338");
  EXPECT_NE(html.find("<p class=\"what\">The server refused the connection.</p>"),
            std::string::npos);
  // The visible host loses the scheme and the trailing slash, while the retry button keeps the
  // full address.
  EXPECT_NE(html.find("<p class=\"host\">dovra.app</p>"), std::string::npos);
  EXPECT_NE(html.find("data-href=\"https://dovra.app/\">Retry</button>"), std::string::npos);
  EXPECT_NE(html.find("background-color: #313338;"), std::string::npos);

  // Markup in the address, or in the colour, stays text.
  const std::string hostile =
      page(Failure::kUnreachable, "http://a\"b/<script>'x'</script>&", "#313338</style><script>");
  // The quote after the tag ties the search to the script from the address, so a script element of
  // the page's own would not match.
  EXPECT_EQ(hostile.find("<script>'"), std::string::npos);
  // A raw quote here would end the `data-href` attribute early.
  EXPECT_EQ(hostile.find("\"b/"), std::string::npos);
  EXPECT_EQ(hostile.find("</style><script>"), std::string::npos);
  // The last `&` becomes `&amp;`, yet the ampersands of the other entities are not escaped a
  // second time.
  EXPECT_NE(hostile.find("http://a&quot;b/&lt;script&gt;&#39;x&#39;&lt;/script&gt;&amp;"),
            std::string::npos);
}

TEST(Offline, BackoffDoublesUpToAMinuteAndStartsOverAfterReset) {
  Backoff backoff;
  std::vector<long> waits;
  // Each `next()` returns the current wait and moves on to the following one; the seventh would be
  // 64 and is held at 60.
  for (int i = 0; i < 9; ++i) waits.push_back(backoff.next().count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  backoff.reset();
  EXPECT_EQ(backoff.next().count(), 1);
}

}  // namespace
}  // namespace dovra::shell::offline
