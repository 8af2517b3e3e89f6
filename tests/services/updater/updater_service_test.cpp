// The update service through the page bridge on the headless backend, against update servers
// started on 127.0.0.1: the endpoint loop, the check's answer, headers as the server sees them,
// progress events, the download's failures and signed packages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "services/updater/updater.hpp"
#include "src/lib/setup.hpp"
#include "support/base64/base64.hpp"
#include "tests/shell/test_app.hpp"
#include "tests/src/fake_platform.hpp"
#include "tests/support/http/test_server.hpp"
#include "tests/support/minisign/test_signer.hpp"

namespace dovra::updater {
namespace {

using app::fakes::FakePlatform;
using app::fakes::ScopedPlatform;
using app::fakes::TempDir;
using shell::testing::outcome;
using test::Reply;
using test::TestServer;

// Used both to grant the commands in Harness and to show that the program's own permissions refuse
// them, so a new command belongs here to be covered by both.
const std::vector<std::string> kCommands = {"check", "download", "install", "download_and_install"};

// Binary mode keeps Windows from translating line ends, which would spoil a byte-for-byte
// comparison with the package. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(std::string_view text) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Header pairs as a page writes them: an array of [name, value] arrays.
json::Value pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  // Starting from an array makes an empty list [] and not null. Unlike an object, an array can
  // also carry the same header name twice, which several tests rely on.
  json::Value out = json::Value::array();
  for (const auto& [name, value] : list) out.push_back(json::Value::array({name, value}));
  return out;
}

// A minisign key pair; signs data the way the packaging step does (the digest, with the
// trusted comment "test package").
class Signer {
 public:
  // The Base64 of the public-key file, as the settings carry it.
  std::string pubkey() const { return base64(signer_.public_key_file()); }
  // The Base64 of the signature file; `legacy` signs the data itself instead of its digest.
  std::string sign(std::string_view data, bool legacy = false) const {
    return base64(signer_.sign(data, "test package", legacy));
  }

 private:
  test::TestSigner signer_;
};

// One key pair is made at the first call and kept for the whole process. The key in the settings
// block and the signatures of the releases match because both come from this instance.
const Signer& signer() {
  static const Signer instance;
  return instance;
}
// A second key pair, for signatures that are well formed but made with a key the settings do not
// carry.
const Signer& other_signer() {
  static const Signer instance;
  return instance;
}

// Replies by path (the query is ignored); 404 for anything else.
class Routes {
 public:
  // Replies can be set after the server has started, which the tests need because a release
  // document contains the server's own address. Requests may be handled on another thread, hence
  // the lock. Setting a path again replaces its reply.
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  TestServer::Handler handler() {
    // The handler keeps a pointer to this object, so a Routes has to be declared before its server
    // and outlive it.
    return [this](const test::Request& request) {
      std::string path = request.target.substr(0, request.target.find('?'));
      if (auto scheme = path.find("://"); scheme != std::string::npos) {
        path = path.substr(path.find('/', scheme + 3));
      }
      std::lock_guard lock(mutex_);
      auto it = replies_.find(path);
      // The reply is copied while the lock is still held, so a later set() cannot change it while
      // it is being sent.
      return it == replies_.end() ? Reply::text("not here", 404) : it->second;
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
};

// With certificate files the server speaks TLS, otherwise plain HTTP. If it cannot start, the
// failure is recorded and the result is null.
std::unique_ptr<TestServer> serve(Routes& routes, std::optional<test::TlsFiles> tls = {}) {
  auto server = TestServer::start(routes.handler(), std::move(tls));
  EXPECT_TRUE(server) << server.error();
  return server ? std::move(*server) : nullptr;
}

std::string release(std::string_view version, std::string_view url, std::string_view signature,
                    std::string_view extra = "") {
  // Doubled braces are literal braces to fmt. The values are put in without JSON escaping, so they
  // must not contain quotes or backslashes.
  return fmt::format(R"({{"version": "{}", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
                         "url": "{}", "signature": "{}"{}}})",
                     version, url, signature, extra);
}

// An application whose placeholder page in main may call every updater command, with the
// service registered from `block`.
struct Harness {
  // The order of these members matters: they are destroyed from the last to the first, so the
  // application goes while the test platform is still installed, and the platform object goes
  // last.
  FakePlatform os;
  ScopedPlatform installed{os};
  shell::testing::TestApp app;
  // Empty when the service accepted its block, otherwise the reason for the refusal. Tests check
  // it before they call commands where a refused block would confuse the outcome.
  std::string registration;

  explicit Harness(json::Value block, UpdaterOptions options = {}) {
    // The settings block and the permissions are put in while the application is made, so both are
    // in place when the service is registered below.
    app = shell::testing::make_app([&](shell::AppContext& context) {
      context.config.plugins["updater"] = block;
      shell::testing::grant_to_main(context, "updater", kCommands);
    });
    // The error is stored instead of asserted, because the fatal assertions of GoogleTest return
    // from the function and cannot be used in a constructor.
    auto registered = app->register_service(std::make_unique<UpdaterService>(std::move(options)));
    if (!registered) registration = registered.error();
  }
  // A block for plain-HTTP endpoints signed by `signer()`.
  static json::Value block(std::vector<std::string> endpoints,
                           std::string pubkey = signer().pubkey()) {
    // The test servers speak plain HTTP, which the settings refuse unless this switch is on.
    return {
        {"endpoints", endpoints}, {"pubkey", pubkey}, {"dangerousInsecureTransportProtocol", true}};
  }

  // Gives the outcome as text, "ok: " with the JSON value or "error: " with the message, so a test
  // can compare success and failure in the same way.
  std::string call(const std::string& command, json::Value args = json::Value::object()) {
    return shell::testing::call_command(app, "updater", command, std::move(args));
  }
  json::Value ok(const std::string& command, json::Value args = json::Value::object()) {
    return shell::testing::ok_command(app, "updater", command, args);
  }
  // Runs a check and gives the id of the update handle, or 0 when the answer is not an object, as
  // when no update is offered.
  std::uint32_t check_rid(json::Value args = json::Value::object()) {
    auto metadata = ok("check", std::move(args));
    return metadata.is_object() ? metadata["rid"].get<std::uint32_t>() : 0;
  }
  // The messages sent on a channel so far, as the page fetches them.
  std::vector<std::string> channel(std::uint32_t id) {
    // The messages are fetched through the page bridge like any other command, so they are seen in
    // the form the page would get.
    auto fetched = app.call("main", "plugin:__channel__|fetch", {{"channel", id}});
    std::vector<std::string> out;
    if (!fetched || !fetched->ok) return out;
    // Each message is compared as JSON text, which makes the order of its keys part of what the
    // tests expect.
    for (const auto& message : fetched->value) out.push_back(message.dump());
    return out;
  }
};

// ---- registration and access ----

TEST(UpdaterRegistration, ProgramBlockRegistersAndRefusedBlocksEndStartUp) {
  {
    // The block around this part ends the first application and its platform before the loop below
    // installs others.
    FakePlatform os;
    ScopedPlatform installed{os};
    auto app = shell::testing::make_app();
    // Runs the program's own set-up instead of Harness, so the settings checked here are the ones
    // the program carries.
    auto done = app::setup_app(*app);
    ASSERT_TRUE(done) << done.error();
    auto* service = dynamic_cast<UpdaterService*>(app->find_service("updater"));
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->settings().endpoints.size(), 1u);
    EXPECT_EQ(service->settings().endpoints[0].scheme(), "https");
    EXPECT_EQ(service->settings().windows.install_mode, InstallMode::kPassive);
  }
  const struct {
    // The block replaces the program's own settings before set-up. The last row has an http
    // endpoint without the insecure switch.
    json::Value block;
    std::string message;
  } refused[] = {
      {nullptr, "invalid type: null, expected an object"},
      {{{"endpoints", {"https://u.example/"}}}, "missing field `pubkey`"},
      {{{"endpoints", {"http://u.example/"}}, {"pubkey", "k"}},
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& c : refused) {
    FakePlatform os;
    ScopedPlatform installed{os};
    auto app = shell::testing::make_app(
        [&](shell::AppContext& context) { context.config.plugins["updater"] = c.block; });
    auto done = app::setup_app(*app);
    ASSERT_FALSE(done) << c.block.dump();
    EXPECT_EQ(
        done.error(),
        "failed to initialize plugin `updater`: invalid settings block `updater`: " + c.message);
    // Nothing after the updater was registered, and the web application was not opened.
    EXPECT_EQ(app->find_service("store"), nullptr);
    // The deep-link service comes before the updater in the set-up and is therefore still found.
    // Moving either service in the set-up order changes what these lines expect.
    EXPECT_NE(app->find_service("deep-link"), nullptr);
    EXPECT_TRUE(app.backend->navigations().empty());
  }
}

// Nothing is granted here beyond what the program's set-up grants, in contrast to Harness, which
// allows the updater commands to the main page.
TEST(UpdaterAccess, RealPermissionSetAdmitsNoUpdaterCommand) {
  FakePlatform os;
  ScopedPlatform installed{os};
  auto app = shell::testing::make_app();
  ASSERT_TRUE(app::setup_app(*app));
  // Both pages the main window shows are tried, since a permission can depend on the address of
  // the calling page.
  for (const auto& page : {shell::testing::kPlaceholderUrl, shell::testing::kWebAppUrl}) {
    app.backend->load("main", std::string(page));
    for (const auto& command : kCommands) {
      const std::string name = "plugin:updater|" + command;
      // The exact message shows that the call stopped at the permission check, before the made-up
      // resource id 1 was looked up.
      EXPECT_EQ(outcome(app.call("main", name, {{"rid", 1}, {"onEvent", "__CHANNEL__:1"}})),
                fmt::format("error: Command {} not allowed by ACL", name));
    }
  }
}

// ---- check ----

TEST(UpdaterCheck, EndpointLoop) {
  // A port on which nothing listens, so that connecting to it fails at once instead of waiting for
  // a timeout.
  const auto refused = test::unused_port();
  ASSERT_TRUE(refused) << refused.error();
  const std::string refused_url = fmt::format("http://127.0.0.1:{}/refused", *refused);
  const std::string valid = release("1.0.0", "https://d.example/p", "s");
  // Well-formed JSON that is not a usable release. Unlike text that is not JSON, it lets the loop
  // go on to the next endpoint.
  const std::string no_url = R"({"version": "1.0.0", "signature": "s"})";
  // A release document one byte over the size a check reads, announced or not.
  const auto oversized = [&](Reply::Length length) {
    Reply reply;
    std::string body = valid;
    // Padding with spaces keeps the document valid JSON, so its size is the one reason left to
    // refuse it.
    body.resize(kMaxReleaseDocument + 1, ' ');
    // The body is shared, so copying the reply into the table and the routes does not copy the
    // large text.
    reply.shared_body = std::make_shared<const std::string>(std::move(body));
    // kAuto announces the size and kNone leaves it out. The limit must therefore hold both against
    // the header and while the body is read.
    reply.length = length;
    return reply;
  };

  const struct {
    std::string name;
    std::optional<Reply> first;  // nothing: connection refused
    Reply second;
    // When no endpoint gives an answer, the message is that of the earlier connection or document
    // failure. A bad status does not replace it: refused then 404 reports the refused connection.
    // The general message appears when there were bad statuses and nothing else.
    std::string outcome;  // a prefix of the outcome
    // Whether the loop went on. A refused connection, a bad status, an incomplete document and one
    // that is too large lead to the next endpoint. A 204, a readable release, even of the same
    // version, and a body that is not JSON end the loop.
    bool second_asked;
  } cases[] = {
      {"refused then 204", std::nullopt, Reply::text("", 204), "ok: null", true},
      {"500 then 404", Reply::text("oops", 500), Reply::text("no", 404),
       "error: Could not fetch a valid release JSON from the remote", true},
      {"refused then 404", std::nullopt, Reply::text("no", 404),
       "error: error sending request for url (" + refused_url, true},
      {"not JSON then valid", Reply::text("<html>"), Reply::text(valid),
       "error: error decoding response body", false},
      {"invalid then valid", Reply::text(no_url), Reply::text(valid), "ok: {\"rid\":", true},
      {"invalid then 404", Reply::text(no_url), Reply::text("no", 404),
       "error: the `url` field was not set on the updater response", true},
      {"204 first", Reply::text("", 204), Reply::text(valid), "ok: null", false},
      {"announced too large then valid", oversized(Reply::Length::kAuto), Reply::text(valid),
       "ok: {\"rid\":", true},
      {"unannounced too large then 404", oversized(Reply::Length::kNone), Reply::text("no", 404),
       "error: the release document from http://127.0.0.1:", true},
      {"same version", Reply::text(release("0.6.0", "https://d.example/p", "s")),
       Reply::text(valid), "ok: null", false},
  };
  for (const auto& c : cases) {
    Routes routes;
    auto server = serve(routes);
    if (c.first) routes.set("/first", *c.first);
    routes.set("/second", c.second);
    Harness h(
        Harness::block({c.first ? server->url("/first") : refused_url, server->url("/second")}));
    ASSERT_EQ(h.registration, "");
    const auto got = h.call("check");
    // A prefix is compared because the rest holds values that change between runs, such as the
    // port.
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
    bool asked = false;
    // Both paths live on one server, so its request list shows whether the second endpoint was
    // reached.
    for (const auto& request : server->requests()) asked |= request.target == "/second";
    EXPECT_EQ(asked, c.second_asked) << c.name;
  }
}

// The release keeps its date as written, with fraction and offset, and rawJson keeps members the
// program does not know, such as `extra`. Both must reach the page unchanged, while the version
// arrives without its leading v letters.
TEST(UpdaterCheck, AnswerAndRequestAsTheServerSeesThem) {
  Routes routes;
  auto server = serve(routes);
  routes.set("/api/update/windows/0.6.0",
             Reply::text(R"({"name": "vv1.2.0", "notes": "Fixes", "pub_date":
                 "2026-12-01T10:00:00.5+01:00", "url": "https://d.example/p", "signature": "s",
                 "extra": [1]})"));
  Harness h(Harness::block({server->url("/api/update/{{target}}/{{current_version}}")}));
  // Header names are matched without regard to case and the last value wins for a check, so
  // X-Token and x-token leave one header with the value 2. An empty value is still sent.
  auto metadata =
      h.ok("check", {{"headers", pairs({{"X-Token", "1"}, {"x-token", "2"}, {"X-Other", ""}})},
                     {"timeout", 30000}});
  ASSERT_TRUE(metadata.is_object()) << metadata.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : metadata.items()) keys.push_back(key);
  // The keys are collected in the order the answer lists them, so this pins their order as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body",
                                            "rawJson"}));
  EXPECT_EQ(metadata["currentVersion"], "0.6.0");
  EXPECT_EQ(metadata["version"], "1.2.0");
  EXPECT_EQ(metadata["date"], "2026-12-01T10:00:00.5+01:00");
  EXPECT_EQ(metadata["body"], "Fixes");
  EXPECT_EQ(metadata["rawJson"]["name"], "vv1.2.0");
  EXPECT_EQ(metadata["rawJson"]["extra"], json::Value::array({1}));
  // The id in the answer must lead to an update handle among the resources of the calling page,
  // because the later commands find the update through it.
  EXPECT_NE(h.app->find_webview("main")->resources().find<UpdateHandle>(metadata["rid"]), nullptr);

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header_values("X-Token"), std::vector<std::string_view>{"2"});
  EXPECT_EQ(seen.header_values("X-Other"), std::vector<std::string_view>{""});
  EXPECT_EQ(seen.header_values("Accept"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(seen.header("User-Agent"), kUserAgent);

  // An Accept header of the page's own replaces the default one.
  h.ok("check", {{"headers", pairs({{"accept", "text/plain"}})}});
  // One value is expected, so the page's header must take the place of application/json and not be
  // sent beside it, even though its name is in lower case.
  EXPECT_EQ(server->requests().back().header_values("Accept"),
            std::vector<std::string_view>{"text/plain"});
}

// Both routes offer 0.5.0 to a program at 0.6.0, so a plain check gives null. The target goes into
// the URL and also picks the package. Without one, the URL says "windows" but the package is
// sought under windows-x86_64; with "windows" given, that exact name is sought and not found. This
// error comes even where downgrades are not allowed, so the package is chosen before the versions
// are compared.
TEST(UpdaterCheck, ArgumentsAndTheirFailures) {
  Routes routes;
  auto server = serve(routes);
  routes.set("/u/beta", Reply::text(R"({"version": "0.5.0", "platforms": {
      "beta": {"url": "https://d.example/beta", "signature": "s"}}})"));
  routes.set("/u/windows", Reply::text(R"({"version": "0.5.0", "platforms": {
      "windows-x86_64": {"url": "https://d.example/w", "signature": "s"}}})"));
  Harness h(Harness::block({server->url("/u/{{target}}")}));

  const struct {
    json::Value args;
    std::string outcome;  // a prefix
  } cases[] = {
      {{{"headers", pairs({{"bad name", "1"}})}}, "error: invalid HTTP header name"},
      {{{"headers", pairs({{"X-A", "1"}, {"", "1"}})}}, "error: invalid HTTP header name"},
      {{{"headers", pairs({{"X-A", "a\nb"}})}}, "error: failed to parse header value"},
      {{{"headers", pairs({{"X-A", "tab\tis fine"}})}}, "ok: null"},
      {{{"headers", json::Value::array({json::Value::array({"X-A"})})}},
       "error: invalid args `headers` for command `check`: "},
      {{{"timeout", -1}}, "error: invalid args `timeout` for command `check`: "},
      {{{"proxy", "not a url"}}, "error: "},
      {{{"allowDowngrades", "yes"}}, "error: invalid args `allowDowngrades` for command `check`: "},
      // Version 0.5.0 is offered only when downgrades are allowed.
      {json::Value::object(), "ok: null"},
      {{{"allowDowngrades", true}}, "ok: {\"rid\":"},
      {{{"target", "beta"}, {"allowDowngrades", true}}, "ok: {\"rid\":"},
      {{{"target", "windows"}},
       "error: the platform `windows` was not found in the response "
       "`platforms` object"},
  };
  for (const auto& c : cases) {
    // One harness serves all rows, so arguments such as headers or a target must not carry over
    // from one check to the next.
    const auto got = h.call("check", c.args);
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.args.dump() << ": " << got;
    if (c.outcome == "error: ") {
      EXPECT_FALSE(got.starts_with("ok")) << c.args.dump();
    }
  }

  // An empty endpoint list is accepted at registration, and the failure comes with the first
  // check.
  Harness none(Harness::block({}));
  EXPECT_EQ(none.call("check"), "error: Updater does not have any endpoints set.");
}

TEST(UpdaterCheck, ProxyGivenByThePage) {
  Routes routes;
  auto proxy = serve(routes);
  routes.set("/u", Reply::text("", 204));
  // The endpoint's host does not exist: only the proxy can answer.
  Harness h(Harness::block({"http://updates.invalid/u"}));
  EXPECT_EQ(h.call("check", {{"proxy", proxy->url("/")}}), "ok: null");
  // A second request would mean a retry or another route, and the next check reads the first
  // entry, so the count is asserted.
  ASSERT_EQ(proxy->requests().size(), 1u);
  // WinHTTP names the default port in the target as well.
  EXPECT_THAT(proxy->requests()[0].target,
              ::testing::AnyOf("http://updates.invalid/u", "http://updates.invalid:80/u"));
}

// The exit step stops a transfer that is still waiting, so that the exit does not wait for it.
TEST(UpdaterCheck, ExitStopsRunningTransfers) {
#ifdef _WIN32
  // The skip returns from the test, so in a Windows build nothing below it runs.
  GTEST_SKIP() << "wine does not end a synchronous WinHTTP call that waits for the network when "
                  "another thread closes its handle, as Windows does";
#endif
  Routes routes;
  auto server = serve(routes);
  Reply slow = Reply::text("", 204);
  // The reply is held back for a minute, far longer than the test should take, so the transfer is
  // still waiting when the exit step runs.
  slow.delay = std::chrono::seconds(60);
  routes.set("/slow", slow);
  Harness h(Harness::block({server->url("/slow")}));
  // The check blocks this thread, so the exit step has to come from another. It waits until the
  // server has seen the request, because a clean-up before that could find no transfer to stop.
  std::thread exiting([&] {
    while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h.app->cleanup_before_exit();
  });
  const auto got = h.call("check");
  // The thread uses the harness and the server by reference, so it has to end before either is
  // destroyed.
  exiting.join();
  // A stopped transfer reaches the page as an ordinary request failure with the URL, not as a
  // special outcome.
  EXPECT_TRUE(got.starts_with("error: error sending request for url (" + server->url("/slow")))
      << got;
}

// ---- download ----

// A server with a release of `package` signed by `signer()` at /u and the package at /p.
struct Release {
  // Declared before the server because the server's initializer uses it and its handler points to
  // it. For the same reason it must be destroyed after the server.
  Routes routes;
  std::unique_ptr<TestServer> server = serve(routes);

  // An empty signature means the package is signed here with the key that Harness puts in its
  // settings. A given one lets a test pair a package with a signature that does not fit it.
  explicit Release(const std::string& package, Reply package_reply = {},
                   const std::string& signature = "") {
    // Set after the server has started, because the document has to name the address and port the
    // server got.
    routes.set("/u", Reply::text(release("1.0.0", server->url("/p"),
                                         signature.empty() ? signer().sign(package) : signature)));
    // A reply without a body gets the package as one chunk. A list with one empty chunk counts as
    // a body, which is how the test of an empty download keeps its reply.
    if (package_reply.chunks.empty() && !package_reply.shared_body) {
      package_reply.chunks = {package};
    }
    routes.set("/p", package_reply);
  }
  std::string endpoint() const { return server->url("/u"); }
};

// Started comes with the first bytes, so an empty body gives Finished alone. Each chunk is
// reported by its own length, not as a running total: 4, 2 and 1 add up to the announced 7.
// Without a Content-Length the event is still sent, with null in its place.
TEST(UpdaterDownload, ProgressEvents) {
  const struct {
    std::string name;
    Reply reply;
    std::vector<std::string> events;
  } cases[] = {
      {"three chunks",
       Reply{.chunks = {"aaaa", "bb", "c"}},
       {R"({"event":"Started","data":{"contentLength":7}})",
        R"({"event":"Progress","data":{"chunkLength":4}})",
        R"({"event":"Progress","data":{"chunkLength":2}})",
        R"({"event":"Progress","data":{"chunkLength":1}})", R"({"event":"Finished"})"}},
      {"empty body", Reply{.chunks = {""}}, {R"({"event":"Finished"})"}},
      {"no length",
       Reply{.chunks = {"abc"}, .length = Reply::Length::kNone},
       {R"({"event":"Started","data":{"contentLength":null}})",
        R"({"event":"Progress","data":{"chunkLength":3}})", R"({"event":"Finished"})"}},
  };
  for (const auto& c : cases) {
    std::string package;
    // The release signs the joined chunks, as the signature covers the whole body however it is
    // split up on the way.
    for (const auto& chunk : c.reply.chunks) package += chunk;
    Release server(package, c.reply);
    Harness h(Harness::block({server.endpoint()}));
    const auto rid = h.check_rid();
    // The text __CHANNEL__:7 stands for channel 7, whose messages are read back below. The command
    // itself answers with the id of the downloaded bytes.
    auto downloaded = h.ok("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
    ASSERT_TRUE(downloaded.is_number()) << c.name;
    EXPECT_EQ(h.channel(7), c.events) << c.name;
    // The bytes stay with the page's resources under that id until they are installed or closed,
    // and they must equal the joined chunks.
    auto bytes = h.app->find_webview("main")->resources().find<DownloadedPackage>(downloaded);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(bytes->bytes().begin(), bytes->bytes().end()), package) << c.name;
  }
}

TEST(UpdaterDownload, ContentLengthWithPlusSign) {
  // The body really has 120 bytes, so the header text "+120" is right in value and unusual just in
  // its sign. The literal length lets the server send that text as it stands.
  const std::string package(120, 'x');
  Release server(
      package,
      Reply{.chunks = {package}, .length = Reply::Length::kLiteral, .length_text = "+120"});
  Harness h(Harness::block({server.endpoint()}));
  const auto rid = h.check_rid();
  const auto got = h.call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:3"}});
  // libcurl may refuse the sign itself; when it accepts it, the length must read as 120.
  if (got.starts_with("ok")) {
    auto events = h.channel(3);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], R"({"event":"Started","data":{"contentLength":120}})");
  } else {
    ADD_FAILURE() << got;
  }
}

TEST(UpdaterDownload, HeadersOfCheckAndDownload) {
  Release server("package");
  Harness h(Harness::block({server.endpoint()}));
  // The name is given twice to show that the check's rule, the last value wins, is already applied
  // when the download takes these headers over.
  const auto rid = h.check_rid({{"headers", pairs({{"X-A", "1"}, {"X-A", "2"}})}});
  // The server also records the requests for the release document, so those for the package are
  // picked out by path.
  auto package_requests = [&] {
    std::vector<test::Request> out;
    for (const auto& r : server.server->requests()) {
      if (r.target == "/p") out.push_back(r);
    }
    return out;
  };
  // Without headers of its own the download sends the check's.
  h.ok("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
  // With its own, repeated names are all sent and the check's are not.
  h.ok("download", {{"rid", rid},
                    {"onEvent", "__CHANNEL__:1"},
                    {"headers", pairs({{"X-B", "1"}, {"X-B", "2"}})}});
  // The third download shows that headers given to one download are not kept for the next.
  h.ok("download",
       {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}, {"headers", pairs({{"X-C", "3"}})}});
  // Kept in a variable because header_values gives views into the requests, which have to stay
  // alive while they are compared.
  const auto seen = package_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header_values("X-A"), std::vector<std::string_view>{"2"});
  EXPECT_EQ(seen[0].header_values("Accept"),
            std::vector<std::string_view>{"application/octet-stream"});
  EXPECT_EQ(seen[0].header("User-Agent"), kUserAgent);
  EXPECT_EQ(seen[1].header_values("X-B"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_TRUE(seen[1].header_values("X-A").empty());
  EXPECT_EQ(seen[2].header_values("X-C"), std::vector<std::string_view>{"3"});
  EXPECT_TRUE(seen[2].header_values("X-B").empty());

  // The name is refused before a request is made up from it, with the same message a check gives.
  EXPECT_EQ(
      h.call("download",
             {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}, {"headers", pairs({{"X B", "1"}})}}),
      "error: invalid HTTP header name");
}

TEST(UpdaterDownload, Failures) {
  const std::string package = "MZ package bytes";
  // Signed once with the settings' key, so that the rows using it differ in the reply or the key
  // and not in the signature.
  const std::string good = signer().sign(package);
  const std::string other = other_signer().sign(package);
  std::string spaced = good;
  // The added space sits at index 10, and the expected message names exactly that: symbol 32, the
  // code of a space, at offset 10.
  spaced.insert(10, " ");

  const struct {
    std::string name;
    std::string signature;
    // An empty reply makes Release send the package itself. The tampered row changes the last
    // letter and keeps the length, so just the signature can tell the difference.
    Reply reply;
    // The key for the settings. An empty one passes registration and fails when a download has to
    // be verified.
    std::string pubkey;
    std::string outcome;
  } cases[] = {
      {"prehashed", good, {}, signer().pubkey(), "ok: "},
      {"legacy", signer().sign(package, true), {}, signer().pubkey(), "ok: "},
      {"404", good, Reply::text("gone", 404), signer().pubkey(),
       "error: `Download request failed with status: 404 Not Found`"},
      {"599", good, Reply::text("odd", 599), signer().pubkey(),
       "error: `Download request failed with status: 599 <unknown status code>`"},
      {"tampered", good, Reply::text("MZ package bytez"), signer().pubkey(),
       "error: The signature verification failed"},
      {"other key",
       other,
       {},
       signer().pubkey(),
       "error: The signature was created with a different key than the one provided"},
      {"space in signature", spaced, {}, signer().pubkey(), "error: Invalid symbol 32, offset 10."},
      {"empty key", good, {}, "", "error: Invalid encoding in minisign data"},
      {"cut off", good, Reply{.chunks = {package}, .close_after = 4}, signer().pubkey(),
       "error: error decoding response body"},
  };
  for (const auto& c : cases) {
    Release server(package, c.reply, c.signature);
    Harness h(Harness::block({server.endpoint()}, c.pubkey));
    // The row with the empty key depends on this: its block must be accepted so that the error
    // comes from the download.
    ASSERT_EQ(h.registration, "");
    const auto rid = h.check_rid();
    const auto got = h.call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
  }
}

// Packages of several MiB are hashed on a second thread while they arrive.
TEST(UpdaterDownload, LargePackages) {
  std::string package(6 << 20, '\0');
  // The multiplication comes before the shift, and the low byte is kept: i = 1 gives 7919 / 32 =
  // 247, i = 2 gives 494 and so 238. Varying bytes make it likely that parts hashed twice, left
  // out or put in the wrong order change the digest.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7919 >> 5);
  std::string tampered = package;
  // One bit is flipped 5 MiB into the 6 MiB package, so the change is found only if the late parts
  // are hashed as well.
  tampered[5 << 20] ^= 1;
  const std::string signature = signer().sign(package);
  const struct {
    std::string name;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"intact", package, "ok: "},
      {"one bit changed", tampered, "error: The signature verification failed"},
  };
  for (const auto& c : cases) {
    // Both rows use the signature of the intact package, and the changed body is sent under it.
    Release server(c.body, {}, signature);
    Harness h(Harness::block({server.endpoint()}));
    const auto rid = h.check_rid();
    const auto got = h.call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
    EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got.substr(0, 200);
  }
}

// Update handles and downloaded packages share one set of ids, but each command accepts the kind
// it needs. An id of the wrong kind gives the same message as one that does not exist.
TEST(UpdaterDownload, ResourceIds) {
  Release server("package");
  Harness h(Harness::block({server.endpoint()}));
  const auto rid = h.check_rid();
  const auto package = h.ok("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(package.is_number());
  const auto bytes_rid = package.get<std::uint32_t>();
  for (const auto& command : {"download", "download_and_install"}) {
    EXPECT_EQ(h.call(command, {{"rid", bytes_rid}, {"onEvent", "__CHANNEL__:1"}}),
              fmt::format("error: The resource id {} is invalid.", bytes_rid));
    EXPECT_EQ(h.call(command, {{"rid", 4000000}, {"onEvent", "__CHANNEL__:1"}}),
              "error: The resource id 4000000 is invalid.");
  }
  // Here the update id is the wrong one, since it names a package.
  EXPECT_EQ(h.call("install", {{"updateRid", bytes_rid}, {"bytesRid", bytes_rid}}),
            fmt::format("error: The resource id {} is invalid.", bytes_rid));
  // Here the update is right and the package id is wrong, so install has to check both ids.
  EXPECT_EQ(h.call("install", {{"updateRid", rid}, {"bytesRid", rid}}),
            fmt::format("error: The resource id {} is invalid.", rid));
  EXPECT_EQ(h.call("download", {{"rid", rid}}),
            "error: invalid args `onEvent` for command `download`: missing required key");
  // A closed handle is gone.
  ASSERT_TRUE(h.app.call("main", "plugin:resources|close", {{"rid", rid}})->ok);
  // Closing the handle makes its id invalid for later downloads, although the same id worked
  // above.
  EXPECT_EQ(h.call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}}),
            fmt::format("error: The resource id {} is invalid.", rid));
}

// ---- TLS ----

TEST(UpdaterTls, CertificatesAndHostNames) {
  // Certificates naming 127.0.0.1 or only example.test, trusted as a root or not; the trusted
  // ones are trusted before any request.
  auto make = [](const std::vector<std::string>& names, bool trusted) {
    auto served = test::ServedCertificate::create(names, trusted);
    EXPECT_TRUE(served) << served.error();
    return served ? std::optional(std::move(*served)) : std::nullopt;
  };
  const std::vector<std::string> local_names = {"DNS:localhost", "IP:127.0.0.1"};
  const std::vector<std::string> other_names = {"DNS:example.test"};
  const auto local = make(local_names, false);
  const auto local_trusted = make(local_names, true);
  const auto elsewhere = make(other_names, false);
  const auto elsewhere_trusted = make(other_names, true);
  // The table dereferences these certificates, so the test stops here if one could not be made.
  ASSERT_TRUE(local && local_trusted && elsewhere && elsewhere_trusted);

  const struct {
    std::string name;
    // Refers to a certificate held above, which has to stay alive while its server and harness are
    // in use.
    const test::ServedCertificate& certificate;
    json::Value switches;
    // The two switches are separate. Turning off the host name check helps a trusted certificate
    // with another name, but an untrusted one still fails.
    bool passes;
  } cases[] = {
      {"self-signed", *local, json::Value::object(), false},
      {"self-signed, invalid certificates accepted",
       *local,
       {{"dangerousAcceptInvalidCerts", true}},
       true},
      {"self-signed, kebab-case switch", *local, {{"dangerous-accept-invalid-certs", true}}, true},
      {"trusted", *local_trusted, json::Value::object(), true},
      {"other host name", *elsewhere_trusted, json::Value::object(), false},
      {"other host name, host names not checked",
       *elsewhere_trusted,
       {{"dangerousAcceptInvalidHostnames", true}},
       true},
      {"untrusted, host names not checked",
       *elsewhere,
       {{"dangerousAcceptInvalidHostnames", true}},
       false},
  };
  for (const auto& c : cases) {
    Routes routes;
    auto server = serve(routes, c.certificate.certificate.files());
    routes.set("/u", Reply::text("", 204));
    // Built by hand and not with Harness::block, which would allow plain HTTP. The https endpoint
    // has to be accepted without that switch.
    json::Value block = {{"endpoints", {server->url("/u")}}, {"pubkey", signer().pubkey()}};
    // Adds the row's switches to the block, in whichever spelling the row uses.
    block.update(c.switches);
    UpdaterOptions options;
    // Hands the roots that belong to this certificate to the service, so a trusted row can verify
    // against them.
    options.extra_roots = c.certificate.extra_roots();
    Harness h(block, options);
    ASSERT_EQ(h.registration, "") << c.name;
    const auto got = h.call("check");
    if (c.passes) {
      EXPECT_EQ(got, "ok: null") << c.name;
    } else {
      // A refused certificate ends the request before there is a response, so it shows up as a
      // sending failure and not as a status.
      EXPECT_TRUE(got.starts_with("error: error sending request for url (https://127.0.0.1:"))
          << c.name << ": " << got;
    }
  }
}

// ---- install ----

// Records the order of the clean-up step among the other steps of a launch.
class ExitProbe final : public shell::Service {
 public:
  // The log belongs to the caller and is held by reference, so it must outlive the application
  // this service is registered with.
  explicit ExitProbe(std::vector<std::string>& log) : Service("exit-probe"), log_(log) {}
  void on_exit(shell::ServiceHost&) override { log_.push_back("cleanup"); }

 private:
  std::vector<std::string>& log_;
};

struct InstallHarness {
  // The folder and the log come before the harness so that they are destroyed after it: the
  // application writes into both while it lives.
  TempDir temp;
  std::vector<std::string> log;
  std::unique_ptr<Harness> h;

  InstallHarness(const Release& server, json::Value windows = nullptr) {
    json::Value block = Harness::block({server.endpoint()});
    // With null the `windows` key is left out of the block altogether, so the defaults apply.
    if (!windows.is_null()) block["windows"] = std::move(windows);
    UpdaterOptions options;
    // Takes the place of ending the process, so the test goes on and can look at what happened. It
    // notes the exit status and how many programs had been started by then. The lambda keeps a
    // pointer to this object, which therefore must not move.
    options.end_process = [this](int status) {
      log.push_back(fmt::format("end {} after {} launch(es)", status, h->os.shell_calls.size()));
    };
    h = std::make_unique<Harness>(block, options);
    // Points the test platform's temporary folder at the test's own, so the installer is written
    // there.
    h->os.temp = temp.path();
    EXPECT_TRUE(h->app->register_service(std::make_unique<ExitProbe>(log)));
  }
  // Checks, downloads and installs; gives the install's outcome.
  std::string install() {
    const auto rid = h->check_rid();
    const auto bytes = h->ok("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
    // A failed download leaves 0 here, and the install that follows then reports its own error.
    bytes_rid = bytes.is_number() ? bytes.get<std::uint32_t>() : 0;
    update_rid = rid;
    return h->call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  }
  // Kept so that a test can repeat the install with the same ids and see which resources are still
  // there.
  std::uint32_t update_rid = 0, bytes_rid = 0;
};

TEST(UpdaterInstall, LaunchOfAVerifiedInstaller) {
  const struct {
    std::string name;
    json::Value windows;
    // The install mode decides the first switches: passive gives /P /R, quiet gives /S /R and
    // basicUi none. Then come /UPDATE and /ARGS, and the installer arguments from the settings go
    // last.
    std::string parameters;
  } cases[] = {
      {"default settings", nullptr, "/P /R /UPDATE /ARGS"},
      {"quiet with installer arguments",
       {{"installMode", "quiet"}, {"installerArgs", {"/D=C:\\x"}}},
       "/S /R /UPDATE /ARGS /D=C:\\x"},
      {"basic UI", {{"install-mode", "basicUi"}}, "/UPDATE /ARGS"},
  };
  for (const auto& c : cases) {
    // The leading MZ gets the bytes accepted as an installer. The byte 0x90 is not valid UTF-8 on
    // its own, so it would show if the file were written as text and not byte for byte.
    const std::string package = "MZ\x90 an installer";
    Release server(package);
    InstallHarness t(server, c.windows);
    EXPECT_EQ(t.install(), "ok: null") << c.name;
    // The clean-up comes before the end of the process, and the count of 1 shows that the
    // installer had been started by then.
    EXPECT_EQ(t.log, (std::vector<std::string>{"cleanup", "end 0 after 1 launch(es)"})) << c.name;
    ASSERT_EQ(t.h->os.shell_calls.size(), 1u) << c.name;
    const auto& launched = t.h->os.shell_calls[0];
    EXPECT_EQ(launched.parameters, c.parameters) << c.name;
    EXPECT_EQ(launched.program.filename(), "Dovra-1.0.0-installer.exe");
    EXPECT_TRUE(
        launched.program.parent_path().filename().string().starts_with("Dovra-1.0.0-updater-"));
    // The installer lies in a folder of its own directly below the temporary folder.
    EXPECT_EQ(launched.program.parent_path().parent_path(), t.temp.path());
    // The file must still be there after the install command, because the installer runs from it
    // when the program has ended.
    EXPECT_EQ(read_file(launched.program), package);
    // The package resource is let go after the launch; the handle stays.
    EXPECT_EQ(t.h->call("install", {{"updateRid", t.update_rid}, {"bytesRid", t.bytes_rid}}),
              fmt::format("error: The resource id {} is invalid.", t.bytes_rid));
  }
}

// The package is signed correctly and passes the download, so the refusal comes from the install
// step looking at its bytes.
TEST(UpdaterInstall, UnknownPackageLeavesTheProgramRunning) {
  Release server("random bytes, signed but no installer");
  InstallHarness t(server);
  EXPECT_EQ(t.install(), "error: invalid updater binary format");
  // Neither clean-up nor end was logged: the format is checked before the steps that cannot be
  // undone.
  EXPECT_TRUE(t.log.empty());
  EXPECT_TRUE(t.h->os.shell_calls.empty());
  // Both resources are still there.
  EXPECT_EQ(t.h->call("install", {{"updateRid", t.update_rid}, {"bytesRid", t.bytes_rid}}),
            "error: invalid updater binary format");
  // The combined command must make the same check on its freshly downloaded bytes.
  EXPECT_EQ(
      t.h->call("download_and_install", {{"rid", t.update_rid}, {"onEvent", "__CHANNEL__:2"}}),
      "error: invalid updater binary format");
}

// The test platform, telling on stderr what it was asked to start: the process ends right after,
// so the parent can only see what the child wrote.
class TellingPlatform final : public platform::Platform {
 public:
  // Wraps the harness's test platform and forwards to it, except for the program arguments and the
  // launch.
  explicit TellingPlatform(FakePlatform& inner) : inner_(inner) {}
  std::expected<std::filesystem::path, platform::OsError> known_folder(
      platform::KnownFolder folder) override {
    return inner_.known_folder(folder);
  }
  std::optional<std::string> get_env(std::string_view name) override {
    return inner_.get_env(name);
  }
  std::expected<void, platform::OsError> set_env(std::string_view name,
                                                 std::string_view value) override {
    return inner_.set_env(name, value);
  }
  // The first entry is the program's name and is not handed on. The others follow /ARGS, and "two
  // words" needs quotes there because of its space.
  std::vector<std::string> args() override { return {"dovra", "--flag", "two words"}; }
  std::expected<std::filesystem::path, platform::OsError> executable_path() override {
    return inner_.executable_path();
  }
  std::filesystem::path temp_dir() override { return inner_.temp_dir(); }
  std::expected<void, platform::OsError> random_bytes(std::span<std::uint8_t> out) override {
    return inner_.random_bytes(out);
  }
  // Writes the launch to stderr and reports success without starting anything, so the caller goes
  // on to end the process.
  std::expected<void, platform::OsError> shell_execute(const std::filesystem::path& program,
                                                       std::string_view parameters) override {
    // A string_view need not end with a zero byte, so its length is passed along, as the int that
    // printf expects for %.*s.
    std::fprintf(stderr, "launching %s with %.*s\n", program.filename().string().c_str(),
                 static_cast<int>(parameters.size()), parameters.data());
    return {};
  }

 private:
  FakePlatform& inner_;
};

TEST(UpdaterInstallDeathTest, DownloadAndInstallEndsTheProcess) {
  // In this style the child runs the test binary again instead of going on from a fork, which
  // matters because the test server may use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body runs in the child with the real end of the process, as no end_process is given. The
  // second platform is put over the harness's own before any command runs. The pattern ends right
  // after the launch line, so "still running" on stderr or the exit status 3 would both fail the
  // test.
  EXPECT_EXIT(
      {
        TempDir temp;
        Release server("MZ installer");
        Harness h(Harness::block({server.endpoint()}));
        h.os.temp = temp.path();
        TellingPlatform telling(h.os);
        ScopedPlatform installed(telling);
        const auto rid = h.check_rid();
        h.call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:1"}});
        std::fprintf(stderr, "still running\n");
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "launching Dovra-1.0\\.0-installer\\.exe with /P /R /UPDATE /ARGS --flag \"two words\"\n$");
}

}  // namespace
}  // namespace dovra::updater
