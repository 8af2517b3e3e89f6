/*
 * Drives the HTTP client against small local servers whose handlers turn a Request into a Reply,
 * then checks both what the caller received and what the server recorded. Clients mostly come from
 * make_client, which hides the machine's own proxy variables, and Recorder keeps the order of the
 * body callbacks. The error kind tells how far a call got: kBuilder for unusable options or
 * headers, kRequest for a failure before the response or a cancellation, kBody for a body that
 * broke off or timed out.
 */
#include "support/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>

#include "tests/support/http/test_server.hpp"

namespace dovra::http {
namespace {

using test::Reply;
using test::Request;
using test::TestCertificate;
using test::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Long enough that chunks written apart are read apart even on a busy machine.
constexpr std::chrono::milliseconds kChunkPause{150};

// A start failure is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value; the result is then null.
std::unique_ptr<TestServer> serve(TestServer::Handler handler) {
  auto server = TestServer::start(std::move(handler));
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

// With certificate files the server speaks TLS, and its url() begins with https.
std::unique_ptr<TestServer> serve(TestServer::Handler handler, test::TlsFiles tls) {
  auto server = TestServer::start(std::move(handler), std::move(tls));
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

// A null value removes the variable. The change holds for the whole process, so a test that sets
// one has to clear it again.
void set_process_env(const char* name, const char* value) {
#ifdef _WIN32
  // The Windows C runtime has no unsetenv; giving _putenv_s an empty value removes the variable.
  ASSERT_EQ(_putenv_s(name, value == nullptr ? "" : value), 0);
#else
  if (value == nullptr) {
    ASSERT_EQ(unsetenv(name), 0);
  } else {
    ASSERT_EQ(setenv(name, value, 1), 0);
  }
#endif
}

std::unique_ptr<TestServer> serve_text(std::string body) {
  // The body is captured by value because the handler goes on running after this function has
  // returned.
  return serve([body](const Request&) { return Reply::text(body); });
}

Client make_client(ClientOptions options = {}) {
  // A caller that gives no lookup gets one that finds nothing; otherwise a proxy variable set on
  // the test machine would divert the requests.
  if (!options.get_env) options.get_env = [](std::string_view) { return std::nullopt; };
  auto client = Client::create(std::move(options));
  EXPECT_TRUE(client) << client.error().message;
  return std::move(*client);
}

// An environment made of the given variables only.
std::function<std::optional<std::string>(std::string_view)> environment(
    std::map<std::string, std::string, std::less<>> variables) {
  // The map moves into the returned function, so the lookup stays valid after the caller's map is
  // gone.
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    // The transparent comparator std::less<> lets find take the string_view without building a
    // string. Names compare by exact case, which keeps http_proxy and HTTP_PROXY apart on every
    // system.
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// A proxy named by host name, while the servers behind it go by address: WinHTTP under wine sends
// the short request form ("GET /x") to a proxy whose host name is the server's.
std::string proxy_address(const TestServer& proxy) {
  return "localhost:" + std::to_string(proxy.port());
}
std::string proxy_url(const TestServer& proxy) {
  return "http://" + proxy_address(proxy) + "/";
}

// What a sink saw, in order: "response <status>" then "chunk <text>" per chunk.
struct Recorder {
  std::vector<std::string> events;
  bool stop_at_response = false;
  // Left empty, it lets the body run to its end.
  std::optional<std::size_t> stop_after_chunks;

  // The callbacks hold this, so the Recorder must stay in place, neither moved nor destroyed,
  // until the request is over.
  BodySink sink() {
    return {
        .on_response =
            [this](const Response& response) {
              events.push_back("response " + std::to_string(response.status));
              // Returning false from either callback ends the transfer.
              return !stop_at_response;
            },
        .on_chunk =
            [this](std::span<const std::uint8_t> chunk) {
              events.push_back("chunk " + std::string(chunk.begin(), chunk.end()));
              // The first event is the response, so size() - 1 is the number of chunks so far.
              // With a limit of 1, the first chunk makes two events, 1 < 1 is false, and the
              // transfer stops there.
              return !stop_after_chunks || events.size() - 1 < *stop_after_chunks;
            },
    };
  }
};

TEST(HttpTexts, StatusTextsAndReasons) {
  struct Case {
    int status;
    std::optional<std::string_view> reason;
    std::string_view text;
  };
  // Codes without a known reason, such as 209 or 599, give no phrase but still a printable text.
  // Zero shows that a number outside the HTTP range is treated the same way.
  const Case cases[] = {
      {100, "Continue", "100 Continue"},
      {103, "Early Hints", "103 Early Hints"},
      {200, "OK", "200 OK"},
      {208, "Already Reported", "208 Already Reported"},
      {226, "IM Used", "226 IM Used"},
      {302, "Found", "302 Found"},
      {308, "Permanent Redirect", "308 Permanent Redirect"},
      {404, "Not Found", "404 Not Found"},
      {418, "I'm a teapot", "418 I'm a teapot"},
      {421, "Misdirected Request", "421 Misdirected Request"},
      {429, "Too Many Requests", "429 Too Many Requests"},
      {451, "Unavailable For Legal Reasons", "451 Unavailable For Legal Reasons"},
      {500, "Internal Server Error", "500 Internal Server Error"},
      {511, "Network Authentication Required", "511 Network Authentication Required"},
      {209, std::nullopt, "209 <unknown status code>"},
      {419, std::nullopt, "419 <unknown status code>"},
      {509, std::nullopt, "509 <unknown status code>"},
      {599, std::nullopt, "599 <unknown status code>"},
      {0, std::nullopt, "0 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_phrase(c.status), c.reason);
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

TEST(HttpTexts, HeaderNamesAndValues) {
  struct Case {
    std::string_view text;
    bool name;
    bool value;
  };
  using namespace std::string_view_literals;
  // A name must be a non-empty token, while a value may be empty and may hold blanks, tabs and
  // bytes above 0x7f, but no other control characters. The sv suffix keeps the part after the NUL,
  // where a plain literal would be cut off.
  const Case cases[] = {
      {"Content-Type", true, true},
      {"x!#$%&'*+-.^_`|~9", true, true},
      {"", false, true},
      {"Bad Name", false, true},
      {"Bad:Name", false, true},
      {"a(b)", false, true},
      {"tab\tinside", false, true},
      {"caf\xc3\xa9", false, true},
      {"line\nbreak", false, false},
      {"carriage\rreturn", false, false},
      {"nul\0byte"sv, false, false},
      {"bell\x07", false, false},
      {"delete\x7f", false, false},
      {"unit\x1f", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_header_name(c.text), c.name);
    EXPECT_EQ(is_header_value(c.text), c.value);
  }
}

TEST(HttpRequest, SendsHeadersExactlyAsGiven) {
  auto server = serve_text("ok");
  const Client client = make_client();
  // X-Repeat stands at both ends so that joining its values, or grouping equal names, would show
  // up in the order check below.
  const HeaderList headers = {
      {"X-Repeat", "one"}, {"X-Empty", ""}, {"X-Other", "  padded value"}, {"X-Repeat", "two"}};
  auto answer = client.get(server->url("/headers?q=1"), headers);
  ASSERT_TRUE(answer) << answer.error().message;

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/headers?q=1");
  EXPECT_THAT(request.header_values("X-Repeat"), ElementsAre("one", "two"));
  EXPECT_THAT(request.header_values("X-Empty"), ElementsAre(""));
  // Leading blanks are not part of a header value in HTTP, so the server's record holds it without
  // them.
  EXPECT_THAT(request.header_values("X-Other"), ElementsAre("padded value"));
  // Headers that HTTP clients often add by themselves must be absent when the caller did not ask
  // for them.
  EXPECT_FALSE(request.header("Accept"));
  EXPECT_FALSE(request.header("User-Agent"));
  EXPECT_FALSE(request.header("Accept-Encoding"));
  std::vector<std::string> order;
  for (const auto& [name, value] : request.headers) {
    // Only the test's own headers are compared, since the client has to add others, such as Host.
    if (name.starts_with("X-")) order.push_back(name + "=" + value);
  }
  EXPECT_THAT(order,
              ElementsAre("X-Repeat=one", "X-Empty=", "X-Other=padded value", "X-Repeat=two"));
}

TEST(HttpRequest, SendsTheCallersAcceptOnly) {
  auto server = serve_text("ok");
  const Client client = make_client();
  ASSERT_TRUE(client.get(server->url("/"), {{"Accept", "application/json"}, {"User-Agent", "d"}}));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  // A single element means that the caller's value is the only one, neither joined with a default
  // nor sent beside one.
  EXPECT_THAT(requests[0].header_values("Accept"), ElementsAre("application/json"));
  EXPECT_THAT(requests[0].header_values("User-Agent"), ElementsAre("d"));
}

TEST(HttpResponse, HeadersInOrderAndFoundWithoutRegardToCase) {
  auto server = serve([](const Request&) {
    Reply reply = Reply::text("body");
    reply.headers = {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}, {"X-Spaced", "  v  "}};
    return reply;
  });
  const Client client = make_client();
  auto answer = client.get(server->url("/"), {});
  ASSERT_TRUE(answer) << answer.error().message;
  const Response& response = answer->response;
  EXPECT_EQ(response.status, 200);
  ASSERT_GE(response.headers.size(), 4u);
  // Only the first four are compared, because the reply also carries headers that the handler did
  // not list, such as Content-Length.
  EXPECT_THAT(std::vector(response.headers.begin(), response.headers.begin() + 4),
              ElementsAre(std::pair<std::string, std::string>{"X-B", "2"},
                          std::pair<std::string, std::string>{"X-A", "1"},
                          std::pair<std::string, std::string>{"X-B", "3"},
                          std::pair<std::string, std::string>{"X-Spaced", "v"}));
  // With a repeated name the lookup gives the first value, so "2" and not "3".
  EXPECT_EQ(response.header("x-b"), "2");
  EXPECT_EQ(response.header("CONTENT-LENGTH"), "4");
  EXPECT_FALSE(response.header("X-Missing"));
  EXPECT_EQ(answer->body, "body");
}

TEST(HttpResponse, ContentIsNotDecoded) {
  auto server = serve([](const Request&) {
    // The body is not valid gzip, so a client that tried to decode it would fail or return
    // something else.
    Reply reply = Reply::text("not really gzip");
    reply.headers = {{"Content-Encoding", "gzip"}};
    return reply;
  });
  auto answer = make_client().get(server->url("/"), {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "not really gzip");
}

TEST(HttpResponse, ChunksArriveOneByOneAfterTheResponse) {
  // Chunks must be handed over as they come under both length settings, so delivery cannot depend
  // on how the body's end is announced.
  for (const auto length : {Reply::Length::kAuto, Reply::Length::kNone}) {
    SCOPED_TRACE(static_cast<int>(length));
    auto server = serve([length](const Request&) {
      Reply reply;
      reply.chunks = {"first;", "second;", "third"};
      // Without the pause the three writes could be read together and arrive as one chunk.
      reply.pause = kChunkPause;
      reply.length = length;
      return reply;
    });
    Recorder recorder;
    auto response = make_client().get(server->url("/chunks"), {}, recorder.sink());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_THAT(recorder.events,
                ElementsAre("response 200", "chunk first;", "chunk second;", "chunk third"));
  }
}

TEST(HttpResponse, EmptyBodyStillGivesTheResponse) {
  auto server = serve([](const Request&) { return Reply{.status = 204}; });
  Recorder recorder;
  auto response = make_client().get(server->url("/"), {}, recorder.sink());
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 204);
  // An empty body causes no chunk call at all, not even one with an empty span.
  EXPECT_THAT(recorder.events, ElementsAre("response 204"));
}

TEST(HttpResponse, ErrorStatusIsAResponse) {
  auto server = serve([](const Request&) { return Reply::text("missing", 404); });
  auto answer = make_client().get(server->url("/nothing"), {});
  // A 404 is a successful exchange here: the error side of the result is kept for calls that gave
  // no complete response.
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->response.status, 404);
  EXPECT_EQ(answer->body, "missing");
}

TEST(HttpResponse, LargeBodyArrivesIntact) {
  // The odd 7 bytes keep the body from ending on a round buffer size.
  auto body = std::make_shared<std::string>(24 * 1024 * 1024 + 7, '\0');
  // This groups as (i * 131) >> 3, so byte 8 is 1048 >> 3 = 131. Values change along the body, so
  // bytes that slipped by one place would not compare equal.
  for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>(i * 131 >> 3);
  // The handler and the final comparison share one read-only buffer, so the body need not be
  // copied for either.
  std::shared_ptr<const std::string> shared = body;
  auto server = serve([shared](const Request&) { return Reply{.shared_body = shared}; });
  auto answer = make_client().get(server->url("/large"), {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body.size(), shared->size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies of 24 MiB, as
  // EXPECT_EQ would try to.
  EXPECT_TRUE(answer->body == *shared);
}

TEST(HttpResponse, SinkStopsTheTransferQuietly) {
  struct Case {
    std::string_view name;
    bool stop_at_response;
    std::optional<std::size_t> stop_after_chunks;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"at the response", true, std::nullopt, {"response 200"}},
      {"after a chunk", false, 1, {"response 200", "chunk a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([](const Request&) {
      // The pause keeps "b" from being read together with "a", so that the stop falls after
      // exactly one letter.
      return Reply{.chunks = {"a", "b", "c"}, .pause = kChunkPause};
    });
    Recorder recorder{.stop_at_response = c.stop_at_response,
                      .stop_after_chunks = c.stop_after_chunks};
    auto response = make_client().get(server->url("/"), {}, recorder.sink());
    // A stop asked for by the sink is not an error: the caller still gets the response head.
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(recorder.events, c.events);
  }
}

TEST(HttpRedirect, FollowsToTheFinalResponse) {
  auto server = serve([](const Request& request) {
    if (request.target == "/final") {
      Reply reply = Reply::text("arrived");
      reply.headers = {{"X-Final", "yes"}};
      return reply;
    }
    // The hop number follows the slash. /1 answers 307 to /2, /2 answers 302 to /3, and /3 answers
    // 307 to /final, so both redirect codes are followed.
    const int hop = std::stoi(request.target.substr(1));
    Reply reply = Reply::text("moved", hop % 2 == 0 ? 302 : 307);
    reply.headers = {{"Location", hop == 3 ? "/final" : "/" + std::to_string(hop + 1)},
                     {"X-Hop", "yes"}};
    return reply;
  });
  Recorder recorder;
  auto response = make_client().get(server->url("/1"), {{"X-Kept", "k"}, {"Authorization", "a"}},
                                    recorder.sink());
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("X-Final"), "yes");
  // The result describes the last response alone; nothing of the hops before it is mixed in.
  EXPECT_FALSE(response->header("X-Hop"));
  EXPECT_FALSE(response->header("Location"));
  // The sink is not told about the redirects, and their "moved" bodies are dropped.
  EXPECT_THAT(recorder.events, ElementsAre("response 200", "chunk arrived"));
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].target, "/final");
  EXPECT_EQ(requests[3].header("X-Kept"), "k");
  // All hops stay on one origin, so the credentials travel along; the next test covers a change of
  // origin.
  EXPECT_EQ(requests[3].header("Authorization"), "a");
}

TEST(HttpRedirect, CredentialsStayWithTheFirstOrigin) {
  // This server differs from the first in its port, which is enough to make it another origin.
  auto other = serve_text("elsewhere");
  auto first = serve([&other](const Request&) {
    Reply reply = Reply::text("moved", 302);
    reply.headers = {{"Location", other->url("/landed")}};
    return reply;
  });
  auto answer = make_client().get(
      first->url("/"), {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Kept", "k"}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "elsewhere");
  const auto requests = other->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Kept"), "k");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("Cookie"));
  // The first server did get the credentials, so they were dropped at the redirect and not left
  // out from the start.
  EXPECT_EQ(first->requests().at(0).header("Authorization"), "Bearer t");
}

TEST(HttpRedirect, EachHopUsesTheProxyOfItsScheme) {
  auto served = test::ServedCertificate::create({"DNS:localhost", "IP:127.0.0.1"}, true);
  ASSERT_TRUE(served) << served.error();
  auto proxy = serve([](const Request&) { return Reply::text("from the proxy"); });
  // Nothing listens on this port, so the plain http hop can only succeed if the proxy answers it.
  const auto unused = test::unused_port();
  ASSERT_TRUE(unused) << unused.error();
  const std::string target = "http://127.0.0.1:" + std::to_string(*unused) + "/plain";
  auto secure = serve(
      [&target](const Request&) {
        Reply reply = Reply::text("moved", 301);
        reply.headers = {{"Location", target}};
        return reply;
      },
      served->certificate.files());
  // No proxy for https: the first hop goes straight to the server; its redirect to http goes
  // through the http proxy.
  auto answer = make_client({.extra_roots = served->extra_roots(),
                             .get_env = environment({{"HTTP_PROXY", proxy_url(*proxy)}})})
                    .get(secure->url("/start"), {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "from the proxy");
  ASSERT_EQ(proxy->requests().size(), 1u);
  // The proxy receives the full URL of the redirect target, not just its path.
  EXPECT_EQ(proxy->requests()[0].target, target);
  EXPECT_EQ(secure->requests().size(), 1u);
}

TEST(HttpRedirect, TimeoutCoversAllHops) {
  // Each hop alone is well within the limit; together they are not.
  auto server = serve([](const Request& request) {
    const int hop = std::stoi(request.target.substr(1));
    Reply reply = Reply::text("moved", 302);
    reply.headers = {{"Location", "/" + std::to_string(hop + 1)}};
    // At 150 ms a hop, the third answer would come after 450 ms, past the limit of 400 ms. A limit
    // counted afresh for each hop would never run out here.
    reply.delay = std::chrono::milliseconds(150);
    return reply;
  });
  auto response =
      make_client({.timeout = std::chrono::milliseconds(400)}).get(server->url("/1"), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::kRequest);
  // Staying under ten requests shows that the time limit ended the chain and not the limit on
  // redirects.
  EXPECT_LT(server->requests().size(), 10u);
}

TEST(HttpRedirect, StopsAfterTenRedirects) {
  auto server = serve([](const Request& request) {
    Reply reply = Reply::text("again", 302);
    // The path grows by one letter each time, so no URL repeats and only a count of the hops can
    // end the chain.
    reply.headers = {{"Location", request.target + "x"}};
    return reply;
  });
  const std::string url = server->url("/loop");
  auto response = make_client().get(url, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::kRequest);
  // The message names the URL that the caller asked for, not the hop at which the client gave up.
  EXPECT_THAT(response.error().message,
              StartsWith("error sending request for url (" + url + "): "));
  // The first request plus ten followed redirects make eleven; the eleventh answer is a redirect
  // that is no longer followed.
  EXPECT_EQ(server->requests().size(), 11u);
}

TEST(HttpRedirect, OnlyToHttpAndHttps) {
  auto server = serve([](const Request&) {
    Reply reply = Reply::text("moved", 302);
    // A target with another scheme has to end in an error: it must not be opened as a local file,
    // nor the 302 be returned as the response.
    reply.headers = {{"Location", "file:///etc/passwd"}};
    return reply;
  });
  const std::string url = server->url("/");
  auto response = make_client().get(url, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::kRequest);
  EXPECT_THAT(response.error().message,
              StartsWith("error sending request for url (" + url + "): "));
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST(HttpRedirect, RedirectWithoutLocationIsTheResponse) {
  auto server = serve([](const Request&) { return Reply::text("stay", 302); });
  Recorder recorder;
  auto response = make_client().get(server->url("/"), {}, recorder.sink());
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  // With nowhere to go, the 302 is passed on like any other response, body included.
  EXPECT_THAT(recorder.events, ElementsAre("response 302", "chunk stay"));
}

TEST(HttpErrors, ConnectionRefused) {
  const auto port = test::unused_port();
  ASSERT_TRUE(port) << port.error();
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/file";
  auto response = make_client().get(url, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::kRequest);
  EXPECT_THAT(response.error().message,
              StartsWith("error sending request for url (" + url + "): "));
  // The cause after the prefix differs between systems, so the test only asks that there is some
  // text.
  EXPECT_GT(response.error().message.size(),
            ("error sending request for url (" + url + "): ").size());
}

TEST(HttpErrors, TimeoutDuringTheTlsHandshake) {
#ifdef _WIN32
  GTEST_SKIP() << "under wine, closing the request handle while the TLS handshake waits ends the "
                  "test process";
#endif
  // A plain HTTP server waits for a request head that a TLS client never sends.
  auto server = serve_text("not TLS");
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/";
  auto response = make_client({.timeout = std::chrono::milliseconds(300)}).get(url, {});
  ASSERT_FALSE(response);
  // No response exists yet during the handshake, so running out of time counts as a request error.
  EXPECT_EQ(response.error().kind, Error::Kind::kRequest);
  EXPECT_THAT(response.error().message,
              StartsWith("error sending request for url (" + url + "): "));
}

TEST(HttpErrors, TimeoutBeforeTheResponse) {
  auto server = serve([](const Request&) {
    Reply reply = Reply::text("late");
    // The delay is far above the limit of 200 ms, so a slow machine cannot turn the timeout into a
    // success.
    reply.delay = std::chrono::seconds(5);
    return reply;
  });
  auto response =
      make_client({.timeout = std::chrono::milliseconds(200)}).get(server->url("/slow"), {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Error::Kind::kRequest);
  EXPECT_THAT(response.error().message, StartsWith("error sending request for url ("));
}

TEST(HttpErrors, TimeoutDuringTheBodyIsABodyError) {
  auto server = serve([](const Request&) {
    // The first chunk goes out at once and the second five seconds later, so the limit of 500 ms
    // falls into the wait between them.
    return Reply{.chunks = {"first", "late"}, .pause = std::chrono::seconds(5)};
  });
  Recorder recorder;
  auto response = make_client({.timeout = std::chrono::milliseconds(500)})
                      .get(server->url("/slow-body"), {}, recorder.sink());
  ASSERT_FALSE(response);
  // Once the response has been handed over, the same timeout is reported as a body error.
  EXPECT_EQ(response.error().kind, Error::Kind::kBody);
  EXPECT_THAT(response.error().message, StartsWith("error decoding response body: "));
  // The waiting read was ended: the second chunk never arrived.
  EXPECT_THAT(recorder.events, ElementsAre("response 200", "chunk first"));
}

TEST(HttpErrors, BodyCutShortIsABodyError) {
  struct Case {
    std::string_view name;
    Reply reply;
  };
  // The first row closes after 10 of its 20 bytes, the second sends 10 bytes but announces 100.
  // The client has to notice the missing rest both times, and not take the closed connection for
  // the end.
  const Case cases[] = {
      {"closed mid-body", {.chunks = {"0123456789", "abcdefghij"}, .close_after = 10}},
      {"shorter than announced",
       {.chunks = {"0123456789"}, .length = Reply::Length::kLiteral, .length_text = "100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&c](const Request&) { return c.reply; });
    Recorder recorder;
    auto response = make_client().get(server->url("/cut"), {}, recorder.sink());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Error::Kind::kBody);
    EXPECT_THAT(response.error().message, StartsWith("error decoding response body: "));
    // What arrived before the break is still delivered, so a sink must not take the chunks it got
    // for a complete body.
    EXPECT_THAT(recorder.events, ElementsAre("response 200", "chunk 0123456789"));
  }
}

TEST(HttpErrors, CancelledIsARequestError) {
  struct Case {
    std::string_view name;
    bool cancel_at_once;
  };
  for (const Case& c : {Case{"before the response", true}, Case{"during the body", false}}) {
    SCOPED_TRACE(c.name);
    auto server = serve([](const Request&) {
      Reply reply;
      reply.chunks = {"one", "two", "three"};
      // The long pause leaves time for the flag set at the first chunk to be noticed before the
      // last one is sent.
      reply.pause = std::chrono::milliseconds(1500);
      return reply;
    });
    // The flag is atomic, so the client may poll it from a thread other than the one that runs the
    // sink.
    std::atomic<bool> cancel = c.cancel_at_once;
    std::size_t chunks = 0;
    // An empty on_response is allowed and lets the transfer go on.
    BodySink sink{.on_response = {}, .on_chunk = [&](std::span<const std::uint8_t>) {
                    ++chunks;
                    cancel = true;
                    // Returning true leaves the stopping to the cancelled callback; false would
                    // end the transfer as a success.
                    return true;
                  }};
    auto response = make_client({.cancelled = [&] {
                      return cancel.load();
                    }}).get(server->url("/long"), {}, sink);
    ASSERT_FALSE(response);
    // Cancelling gives a request error even in the middle of the body, unlike a timeout at the
    // same point.
    EXPECT_EQ(response.error().kind, Error::Kind::kRequest);
    EXPECT_THAT(response.error().message, StartsWith("error sending request for url ("));
    EXPECT_LT(chunks, 3u);
  }
}

TEST(HttpErrors, UnusableOptionsAreBuilderErrors) {
  struct Case {
    std::string_view name;
    ClientOptions options;
  };
  // These fail while the client is made, before there is any URL to fetch. The bad port is above
  // 65535, the largest a port can be, and the malformed URL has a blank in its host.
  const Case cases[] = {
      {"proxy scheme", {.proxy = "ftp://127.0.0.1:21"}},
      {"proxy without host", {.proxy = "http://"}},
      {"proxy not a url", {.proxy = "http://exa mple:80"}},
      {"proxy bad port", {.proxy = "http://127.0.0.1:99999"}},
      {"missing roots file", {.extra_roots = "/nonexistent/dovra/roots.pem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::create(c.options);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, Error::Kind::kBuilder);
    EXPECT_THAT(client.error().message, StartsWith("builder error: "));
  }
}

TEST(HttpErrors, InvalidRequestHeaderIsABuilderError) {
  auto server = serve_text("ok");
  const Client client = make_client();
  // Written out as it stands, the second value would end its line and begin another header, Y.
  for (const HeaderList& headers :
       {HeaderList{{"Bad Name", "v"}}, HeaderList{{"X", "a\r\nY: b"}}}) {
    auto response = client.get(server->url("/"), headers);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Error::Kind::kBuilder);
  }
  // The headers are checked before anything is sent, so the server must not have seen a request.
  EXPECT_TRUE(server->requests().empty());
}

class HttpTls : public ::testing::Test {
 protected:
  // Four certificates: naming 127.0.0.1 or only example.test, trusted as a root or not. The
  // trusted ones are trusted here, before any request.
  void SetUp() override {
    for (const bool other_name : {false, true}) {
      for (const bool trusted : {false, true}) {
        auto served = test::ServedCertificate::create(
            other_name ? std::vector<std::string>{"DNS:example.test"}
                       : std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"},
            trusted);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so made() is not reached
        // with an empty slot.
        ASSERT_TRUE(served) << served.error();
        made_[other_name][trusted].emplace(std::move(*served));
      }
    }
  }

  // The flags serve as array indexes, false as 0 and true as 1. The reference stays valid until
  // the fixture is destroyed.
  const test::ServedCertificate& made(bool other_name, bool trusted) const {
    return *made_[other_name][trusted];
  }

  std::unique_ptr<TestServer> serve_with(const TestCertificate& certificate) {
    return serve([](const Request&) { return Reply::text("secret"); }, certificate.files());
  }

 private:
  // Indexed by other_name, then trusted. The optionals let the array exist before SetUp fills it.
  std::optional<test::ServedCertificate> made_[2][2];
};

TEST_F(HttpTls, CertificateChecks) {
  struct Case {
    std::string_view name;
    bool other_name;  // the certificate names example.test, not 127.0.0.1
    bool accept_invalid_certs;
    bool accept_invalid_hostnames;
    bool trusted;  // the certificate is a trusted root
    bool accepted;
  };
  // Accepting invalid certificates waives the name check too, as the last row shows. Accepting
  // invalid host names waives the name alone: it does not help an untrusted certificate, and a
  // trusted one needs it when the name differs.
  const Case cases[] = {
      {"self-signed refused by default", false, false, false, false, false},
      {"self-signed with invalid certificates accepted", false, true, false, false, true},
      {"self-signed trusted as a root", false, false, false, true, true},
      {"self-signed with only invalid host names accepted", false, false, true, false, false},
      {"other name refused despite the trusted root", true, false, false, true, false},
      {"other name with invalid host names accepted", true, false, true, true, true},
      {"other name with invalid certificates accepted", true, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ServedCertificate& used = made(c.other_name, c.trusted);
    auto server = serve_with(used.certificate);
    const std::string url = server->url("/tls");
    // The server is addressed by IP, which is what makes the certificate for example.test a wrong
    // name.
    ASSERT_THAT(url, StartsWith("https://127.0.0.1:"));
    auto answer = make_client({.accept_invalid_certs = c.accept_invalid_certs,
                               .accept_invalid_hostnames = c.accept_invalid_hostnames,
                               .extra_roots = used.extra_roots()})
                      .get(url, {});
    if (c.accepted) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body, "secret");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, Error::Kind::kRequest);
      EXPECT_THAT(answer.error().message,
                  StartsWith("error sending request for url (" + url + "): "));
    }
  }
}

#ifndef _WIN32
TEST_F(HttpTls, ExtraRootsAreReadOnce) {
  const test::ServedCertificate& used = made(false, true);
  auto server = serve_with(used.certificate);
  auto client = Client::create({.extra_roots = used.extra_roots(),
                                .get_env = [](std::string_view) { return std::nullopt; }});
  ASSERT_TRUE(client) << client.error().message;
  // Both requests use the same client, so the roots given to create must still be in force for the
  // second.
  for (int round = 0; round < 2; ++round) {
    auto answer = client->get(server->url("/"), {});
    ASSERT_TRUE(answer) << answer.error().message;
  }
}
#endif

#ifdef _WIN32
TEST(HttpExtraRoots, AreRefusedOnWindows) {
  // WinHTTP checks certificates against the system's roots only.
  const std::filesystem::path roots = std::filesystem::temp_directory_path() / "dovra-roots.pem";
  { std::ofstream(roots) << "-----BEGIN CERTIFICATE-----\n"; }
  // The file exists at this point, so the refusal cannot be the error for a missing file.
  auto client = Client::create({.extra_roots = roots});
  // Removing the file before the assertions keeps a failing one from leaving it behind.
  std::filesystem::remove(roots);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Error::Kind::kBuilder);
  EXPECT_THAT(client.error().message, HasSubstr("not supported"));
}
#endif

// A proxy that answers every request itself; the target named in the URL is never reached.
std::unique_ptr<TestServer> serve_proxy() {
  return serve([](const Request&) { return Reply::text("from the proxy"); });
}

TEST(HttpProxy, ExplicitProxyGetsTheAbsoluteTarget) {
  auto proxy = serve_proxy();
  auto target = serve_text("direct");
  const std::string url = target->url("/x");
  auto answer = make_client({.proxy = proxy_url(*proxy)}).get(url, {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "from the proxy");
  const auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 1u);
  // A proxy needs the whole URL to know where to send the request; a server asked directly would
  // see only "/x".
  EXPECT_EQ(requests[0].target, url);
  EXPECT_TRUE(target->requests().empty());
}

TEST(HttpProxy, CredentialsInTheProxyUrlAreSentToTheProxy) {
  // The proxy asks for credentials when a request comes without them.
  auto proxy = serve([](const Request& request) {
    if (!request.header("Proxy-Authorization")) {
      Reply reply = Reply::text("who are you", 407);
      reply.reason = "Proxy Authentication Required";
      reply.headers = {{"Proxy-Authenticate", "Basic realm=\"dovra\""}};
      return reply;
    }
    return Reply::text("from the proxy");
  });
  auto target = serve_text("direct");
  // The "@" of the password is written as %40, since a bare one would be taken for the end of the
  // credentials. The local name hides the helper proxy_url, so the URL is built from
  // proxy_address.
  const std::string proxy_url = "http://dovra:p%40ss@" + proxy_address(*proxy) + "/";
  auto answer = make_client({.proxy = proxy_url}).get(target->url("/x"), {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "from the proxy");
  const auto requests = proxy->requests();
  // The client may send the credentials at once or only after the 407, so the number of requests
  // is left open and the last one is examined.
  ASSERT_FALSE(requests.empty());
  // "dovra:p@ss" in Base64: the credentials go out percent-decoded.
  EXPECT_EQ(requests.back().header("Proxy-Authorization"), "Basic ZG92cmE6cEBzcw==");
  EXPECT_TRUE(target->requests().empty());
}

TEST(HttpProxy, HttpsGoesThroughTheProxyAsATunnel) {
  // The proxy refuses the tunnel; the request must have asked it for one, and not have gone to
  // the server directly.
  auto proxy = serve([](const Request&) { return Reply::text("no tunnels here", 403); });
  auto target = serve_text("direct");
  // Built by hand because the server speaks plain HTTP and its own url() would not begin with
  // https.
  const std::string url = "https://127.0.0.1:" + std::to_string(target->port()) + "/secret";
  auto answer =
      make_client({.get_env = environment({{"HTTPS_PROXY", proxy_url(*proxy)}})}).get(url, {});
  const auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 1u);
  // For a tunnel the proxy is told only host and port; the path /secret must not appear in the
  // request.
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "127.0.0.1:" + std::to_string(target->port()));
  EXPECT_TRUE(target->requests().empty());
  // The refused tunnel may come back as the proxy's 403 or as an error, so only the kind of a
  // possible error is fixed.
  if (!answer) {
    EXPECT_EQ(answer.error().kind, Error::Kind::kRequest);
  }
}

TEST(HttpProxy, ExplicitProxyWinsOverTheEnvironment) {
  auto proxy = serve_proxy();
  auto target = serve_text("direct");
  const auto unused = test::unused_port();
  ASSERT_TRUE(unused) << unused.error();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(*unused);
  auto answer =
      make_client({.proxy = proxy_address(*proxy),
                   .get_env = environment({{"http_proxy", nowhere}, {"NO_PROXY", "127.0.0.1"}})})
          .get(target->url("/x"), {});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "from the proxy");
}

TEST(HttpProxy, EnvironmentRules) {
  auto proxy = serve_proxy();
  auto target = serve_text("direct");
  const auto unused = test::unused_port();
  ASSERT_TRUE(unused) << unused.error();
  const std::string through = proxy_url(*proxy);
  // Marks a setting that must not be used: a request sent there is refused, and the row fails.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(*unused);
  struct Case {
    std::string_view name;
    std::map<std::string, std::string, std::less<>> variables;
    bool through_proxy;
  };
  // The lower-case name goes before the upper-case one, and a variable for the scheme before
  // ALL_PROXY. NO_PROXY is a comma-separated list in which blanks are ignored, and "*" exempts all
  // hosts. An unusable value is passed over here, while the same one given as an explicit proxy is
  // a builder error.
  const Case cases[] = {
      {"none", {}, false},
      {"HTTP_PROXY", {{"HTTP_PROXY", through}}, true},
      {"http_proxy", {{"http_proxy", through}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", through}}, true},
      {"all_proxy", {{"all_proxy", through}}, true},
      {"lower case first", {{"http_proxy", through}, {"HTTP_PROXY", nowhere}}, true},
      {"scheme-specific over ALL_PROXY", {{"HTTP_PROXY", through}, {"ALL_PROXY", nowhere}}, true},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", nowhere}}, false},
      {"NO_PROXY host", {{"HTTP_PROXY", nowhere}, {"NO_PROXY", "example.test, 127.0.0.1"}}, false},
      {"no_proxy star", {{"ALL_PROXY", nowhere}, {"no_proxy", "*"}}, false},
      {"NO_PROXY for another host", {{"HTTP_PROXY", through}, {"NO_PROXY", "example.test"}}, true},
      {"unusable value passed over", {{"HTTP_PROXY", "ftp://127.0.0.1:21"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both servers serve all the rows and their records keep growing, so a row is judged by the
    // difference from these counts.
    const std::size_t proxied = proxy->requests().size();
    const std::size_t direct = target->requests().size();
    auto answer = make_client({.get_env = environment(c.variables)}).get(target->url("/x"), {});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, c.through_proxy ? "from the proxy" : "direct");
    EXPECT_EQ(proxy->requests().size() - proxied, c.through_proxy ? 1u : 0u);
    EXPECT_EQ(target->requests().size() - direct, c.through_proxy ? 0u : 1u);
  }
  EXPECT_EQ(proxy->requests().back().target, target->url("/x"));
}

TEST(HttpProxy, ProcessEnvironmentIsNotReadWhenAnotherIsGiven) {
  auto target = serve_text("direct");
  const auto unused = test::unused_port();
  ASSERT_TRUE(unused) << unused.error();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(*unused);
  // The variables stay set while the first client sends its request and the second is created, so
  // a client that ignored its own lookup would run into the dead port.
  set_process_env("http_proxy", nowhere.c_str());
  set_process_env("ALL_PROXY", nowhere.c_str());
  auto given = make_client().get(target->url("/x"), {});
  auto process = Client::create({});
  // Cleared before the first assertion, because an early return would leave them set for the tests
  // that follow.
  set_process_env("http_proxy", nullptr);
  set_process_env("ALL_PROXY", nullptr);
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(given->body, "direct");
  // Without get_env the process environment applies: the proxy there refuses connections.
  ASSERT_TRUE(process) << process.error().message;
  // The variables are gone by now, yet the request is still refused: the proxy settings were taken
  // from the environment when the client was created.
  auto refused = process->get(target->url("/x"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::kRequest);
}

}  // namespace
}  // namespace dovra::http
