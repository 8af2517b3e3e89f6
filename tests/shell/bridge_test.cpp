// The page bridge as pages see it: every command of the permission catalogue, odd names and the
// channel-fetch command, from the placeholder page, the remote web application and a page in
// another window; requests with a wrong bridge key.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "shell/bridge_limits.hpp"
#include "tests/shell/test_app.hpp"

namespace dovra::shell {
namespace {

using testing::kPlaceholderUrl;
using testing::kWebAppUrl;
using testing::make_app;
using testing::outcome;
using testing::TestApp;

// Every command name of the catalogue, as pages call it.
std::vector<std::string> catalogue_names(const AppContext& context) {
  std::vector<std::string> names;
  for (const auto& [key, manifest] : context.permissions.manifests) {
    const std::string service = key.starts_with("core:") ? key.substr(5) : key;
    for (const auto& [id, permission] : manifest.permissions) {
      for (const auto& command : permission.allowed_commands) {
        names.push_back(fmt::format("plugin:{}|{}", service, command));
      }
    }
  }
  return names;
}

// The services that the catalogue names but the shell does not provide here.
const std::set<std::string> kMissingServices = {"tray"};

// Arguments that make sense for the admitted core commands that take some; the others get {}.
// Ids are ones that no resource has (image|new and menu|create_default make some).
// A result is given where it is known.
struct Admitted {
  json::Value args;
  std::optional<json::Value> result;
  std::optional<std::string> error = std::nullopt;  // the failure text where the call fails
};
const std::map<std::string, Admitted> kAdmittedCalls = {
    {"plugin:app|version", {json::Value::object(), "0.6.0"}},
    {"plugin:app|register_listener", {{{"event", "reopen"}, {"handler", 1}}, json::Value()}},
    {"plugin:app|remove_listener", {{{"event", "reopen"}, {"id", 1}}, json::Value()}},
    {"plugin:event|emit", {{{"event", "ping"}}, json::Value()}},
    {"plugin:event|emit_to", {{{"event", "ping"}, {"target", "main"}}, json::Value()}},
    {"plugin:event|listen", {{{"event", "ping"}, {"handler", 1}}, std::nullopt}},
    {"plugin:event|unlisten", {{{"event", "ping"}, {"eventId", 1}}, json::Value()}},
    {"plugin:image|new", {{{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}, std::nullopt}},
    {"plugin:image|from_bytes",
     {{{"bytes", {1, 2, 3}}}, std::nullopt, "failed to decode the image: ..."}},
#ifdef _WIN32
    // The system's message text differs between Windows and wine.
    {"plugin:image|from_path",
     {{{"path", "C:\\nonexistent\\dovra.png"}},
      std::nullopt,
      "failed to read C:\\nonexistent\\dovra.png: ..."}},
#else
    {"plugin:image|from_path",
     {{{"path", "/nonexistent/dovra.png"}},
      std::nullopt,
      "failed to read /nonexistent/dovra.png: No such file or directory (os error 2)"}},
#endif
    {"plugin:image|rgba", {{{"rid", 7}}, std::nullopt, "The resource id 7 is invalid."}},
    {"plugin:image|size", {{{"rid", 7}}, std::nullopt, "The resource id 7 is invalid."}},
    {"plugin:menu|append",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|get",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|insert",
     {{{"rid", 4000000000u}, {"position", 0}},
      std::nullopt,
      "The resource id 4000000000 is invalid."}},
    {"plugin:menu|is_checked",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|is_enabled",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|items",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|popup",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|prepend",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|remove",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|remove_at",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|set_accelerator",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|set_as_window_menu",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|set_checked",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|set_enabled",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|set_icon",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|set_text",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|text",
     {{{"rid", 4000000000u}}, std::nullopt, "The resource id 4000000000 is invalid."}},
    {"plugin:menu|new",
     {json::Value::object(), std::nullopt,
      "invalid args `kind` for command `new`: missing required key"}},
    {"plugin:menu|create_default", {json::Value::object(), std::nullopt}},
    {"plugin:menu|set_as_app_menu", {{{"rid", 4000000000u}}, json::Value()}},
    {"plugin:menu|set_as_help_menu_for_nsapp", {{{"rid", 4000000000u}}, json::Value()}},
    {"plugin:menu|set_as_windows_menu_for_nsapp", {{{"rid", 4000000000u}}, json::Value()}},
    {"plugin:path|basename", {{{"path", "/a/b.txt"}}, "b.txt"}},
    {"plugin:path|dirname", {{{"path", "/a/b.txt"}}, "/a"}},
    {"plugin:path|extname", {{{"path", "/a/b.txt"}}, "txt"}},
#ifdef _WIN32
    {"plugin:path|is_absolute", {{{"path", "C:\\a\\b.txt"}}, true}},
    {"plugin:path|join", {{{"paths", {"a", "b"}}}, "a\\b"}},
    {"plugin:path|normalize", {{{"path", "a\\..\\b"}}, "b"}},
    {"plugin:path|resolve", {{{"paths", {"C:\\x", "y"}}}, "C:\\x\\y"}},
#else
    {"plugin:path|is_absolute", {{{"path", "/a/b.txt"}}, true}},
    {"plugin:path|join", {{{"paths", {"a", "b"}}}, "a/b"}},
    {"plugin:path|normalize", {{{"path", "a/../b"}}, "b"}},
    {"plugin:path|resolve", {{{"paths", {"/x", "y"}}}, "/x/y"}},
#endif
    {"plugin:path|resolve_directory", {{{"directory", "temp"}}, std::nullopt}},
    {"plugin:resources|close", {{{"rid", 4000000000u}}, std::nullopt}},
    {"plugin:window|title", {json::Value::object(), "Dovra"}},
    {"plugin:window|monitor_from_point", {{{"x", 1}, {"y", 1}}, std::nullopt}},
};

std::string refused(std::string_view name) {
  return fmt::format("error: Command {} not allowed by ACL", name);
}

// The pages that send requests: the placeholder in main, the web application in main, and the
// placeholder in a window not labelled main.
struct Sender {
  std::string what;
  std::string webview;
  bool admitted;  // whether the access table admits its calls
};

void show(TestApp& app, const Sender& sender) {
  if (sender.webview == "other") {
    if (!app.backend->page("other")) {
      app.backend->open_page(*app, "other", "other", std::string(kPlaceholderUrl));
    }
    return;
  }
  app.backend->load("main", std::string(sender.admitted ? kPlaceholderUrl : kWebAppUrl));
}

const std::vector<Sender> kSenders = {
    {"placeholder page in main", "main", true},
    {"web application in main", "main", false},
    {"placeholder page in window other", "other", false},
};

TEST(ShellBridgeTable, EveryCatalogueCommandFromEverySender) {
  auto app = make_app();
  const auto names = catalogue_names(app->context());
  ASSERT_EQ(names.size(), 182u);
  const auto& allowed = app->context().permissions.access.allowed;
  ASSERT_EQ(allowed.size(), 88u);
  ASSERT_TRUE(allowed.contains("plugin:window|title"));
  ASSERT_FALSE(allowed.contains("plugin:window|set_title"));

  for (const auto& sender : kSenders) {
    SCOPED_TRACE(sender.what);
    show(app, sender);
    int answered = 0;
    for (const auto& name : names) {
      const auto known = kAdmittedCalls.find(name);
      const json::Value args =
          known != kAdmittedCalls.end() ? known->second.args : json::Value::object();
      const std::string got = outcome(app.call(sender.webview, name, args));
      if (!sender.admitted || !allowed.contains(name)) {
        EXPECT_EQ(got, refused(name)) << name;
        continue;
      }
      ++answered;
      const std::string service = name.substr(7, name.find('|') - 7);
      const std::string command = name.substr(name.find('|') + 1);
      if (kMissingServices.contains(service)) {
        EXPECT_EQ(got, fmt::format("error: Command {} not found", command)) << name;
      } else if (name == "plugin:resources|close") {
        EXPECT_EQ(got, "error: The resource id 4000000000 is invalid.") << name;
      } else if (known != kAdmittedCalls.end() && known->second.error) {
        const std::string& error = *known->second.error;
        if (error.ends_with("...")) {
          EXPECT_TRUE(got.starts_with("error: " + error.substr(0, error.size() - 3)))
              << name << " -> " << got;
        } else {
          EXPECT_EQ(got, "error: " + error) << name;
        }
      } else if (known != kAdmittedCalls.end() && known->second.result) {
        EXPECT_EQ(got, "ok: " + known->second.result->dump()) << name;
      } else {
        EXPECT_TRUE(got.starts_with("ok: ")) << name << " -> " << got;
      }
    }
    EXPECT_EQ(answered, sender.admitted ? 88 : 0);
  }
}

TEST(ShellBridgeTable, NamesOutsideTheCatalogue) {
  struct Case {
    std::string name;
    json::Value args;
    std::string expected;  // the same from every sender
  };
  const std::vector<Case> cases = {
      // Not in the table although dispatch would read the command as "title".
      {"plugin:window|title|x", json::Value::object(), refused("plugin:window|title|x")},
      {"plugin:window|title|", json::Value::object(), refused("plugin:window|title|")},
      {"plugin:window|", json::Value::object(), refused("plugin:window|")},
      {"plugin:window", json::Value::object(), refused("plugin:window")},
      {"plugin:", json::Value::object(), refused("plugin:")},
      {"plugin:nothing|x", json::Value::object(), refused("plugin:nothing|x")},
      {"plugin:Window|title", json::Value::object(), refused("plugin:Window|title")},
      {"plugin:window|Title", json::Value::object(), refused("plugin:window|Title")},
      // Bare names go to the application's own handler, which has no commands.
      {"title", json::Value::object(), "error: Command title not found"},
      {"window|title", json::Value::object(), "error: Command window|title not found"},
      {"Plugin:window|title", json::Value::object(),
       "error: Command Plugin:window|title not found"},
      {"", json::Value::object(), "error: Command  not found"},
      // Only the exact channel-fetch name skips the table.
      {"plugin:__channel__|fetch", {{"channel", 1}}, "ok: []"},
      {"plugin:__channel__|fetch|x", {{"channel", 1}}, refused("plugin:__channel__|fetch|x")},
      {"plugin:__channel__|other", {{"channel", 1}}, refused("plugin:__channel__|other")},
  };
  auto app = make_app();
  for (const auto& sender : kSenders) {
    SCOPED_TRACE(sender.what);
    show(app, sender);
    for (const auto& c : cases) {
      EXPECT_EQ(outcome(app.call(sender.webview, c.name, c.args)), c.expected) << c.name;
    }
  }
}

TEST(ShellBridgeKey, WrongKeyGetsNoAnswerForAnyCommand) {
  auto app = make_app();
  const std::string key = app->bridge().key();
  ASSERT_EQ(key.size(), 20u);
  std::string flipped_last = key;
  flipped_last.back() = flipped_last.back() == 'a' ? 'b' : 'a';
  std::string flipped_first = key;
  flipped_first.front() = flipped_first.front() == 'a' ? 'b' : 'a';
  const std::vector<std::string> wrong_keys = {"",        flipped_first,     flipped_last,
                                               key + "x", key.substr(0, 19), std::string(20, '0')};

  auto names = catalogue_names(app->context());
  for (std::string extra :
       {"plugin:__channel__|fetch", "plugin:window|title|x", "title", "plugin:nothing|x"}) {
    names.push_back(std::move(extra));
  }

  int requests = 0;
  int answers = 0;
  ::testing::internal::CaptureStderr();
  for (const auto& sender : kSenders) {
    show(app, sender);
    const std::string url = app.backend->page(sender.webview)->url;
    for (const auto& wrong : wrong_keys) {
      for (const auto& name : names) {
        ++requests;
        app->bridge().handle_request(
            BridgeRequest{wrong, name, {{"channel", 1}, {"path", "a"}}, url, sender.webview},
            [&](BridgeReply) { ++answers; });
      }
    }
  }
  // Anything dispatched would answer through the main loop.
  app.backend->pump(std::chrono::milliseconds(50));
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(answers, 0);
  std::istringstream lines(errors);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_NE(line.find("wrong bridge key"), std::string::npos) << line;
  }
  EXPECT_EQ(count, requests);
  // Neither the run's key nor the one sent is ever written out.
  EXPECT_EQ(errors.find(key), std::string::npos);
  EXPECT_EQ(errors.find(flipped_first), std::string::npos);

  // The right key still gets answers afterwards.
  show(app, kSenders[0]);
  EXPECT_EQ(outcome(app.call("main", "plugin:window|title")), "ok: \"Dovra\"");
}

// ---- request texts as the page's script writes them ----

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// What the host makes of request texts: the key is read first, and nothing of a request with a
// wrong one is read further, whatever follows it; with the right key every request is answered.
TEST(ShellBridgeText, EveryRequestWithTheKeyIsAnsweredAndNoOtherIs) {
  auto app = make_app();
  const std::string key = app->bridge().key();
  const auto text = [&](std::string_view rest) {
    return fmt::format(R"({{"key":"{}",{})", key, rest);
  };
  const std::string unreadable = std::string(kUnreadableRequest) + ": ";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"as the script writes it", text(R"("cmd":"plugin:window|title","args":{}})"),
       "ok: \"Dovra\""},
      {"space between the tokens",
       fmt::format(" {{ \"key\" : \"{}\" , \"cmd\" : \"plugin:window|title\" }} ", key),
       "ok: \"Dovra\""},
      {"escapes in the name", text(R"("cmd":"plugin:window\u007ctitle","args":{}})"),
       "ok: \"Dovra\""},
      {"arguments nested as deep as allowed",
       text(R"("cmd":"plugin:app|version","args":)" + nested(126) + "}"), "ok: \"0.6.0\""},
      {"arguments nested too deep",
       text(R"("cmd":"plugin:app|version","args":)" + nested(100'000) + "}"),
       "error: " + unreadable + "nesting of arrays and objects exceeds 126 levels"},
      {"a lone surrogate in the arguments",
       text(R"("cmd":"plugin:path|join","args":{"paths":["\ud800"]}})"),
       "error: " + unreadable +
           "parse error at line 1, column 18: syntax error while parsing value - invalid string: "
           "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: "
           "'\"\\ud800\"'"},
      {"bytes that are not UTF-8", text("\"cmd\":\"plugin:window|title\",\"args\":[\"\xff\"]}"),
       "error: " + unreadable +
           "parse error at line 1, column 3: syntax error while parsing value - invalid string: "
           "ill-formed UTF-8 byte; last read: '\"\xff'"},
      {"a lone surrogate in the name", text(R"("cmd":"\udc00","args":{}})"),
       "error: " + unreadable +
           "the command name: parse error at line 1, column 7: syntax error while parsing value - "
           "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: "
           "'\"\\udc00'"},
      {"a cut request", text(R"("cmd":"plugin:window|title","args":{"a":)"),
       "error: " + unreadable + "the request does not end after the arguments"},
      {"a name member spelled otherwise", text(R"(" cmd":"plugin:window|title"})"),
       "error: " + unreadable + "the command name must follow the key"},
      {"no name", text(R"("args":{}})"),
       "error: " + unreadable + "the command name must follow the key"},
      {"a name that is not a string", text(R"("cmd":7})"),
       "error: " + unreadable + "the command name is not a string"},
      {"members after the arguments", text(R"("cmd":"plugin:window|title","args":{},"more":1})"),
       "error: " + unreadable +
           "parse error at line 1, column 3: syntax error while parsing value - unexpected ','; "
           "expected end of input"},
      {"too large",
       text(R"("cmd":"plugin:window|title","args":")") + std::string(kMaxBridgeMessage, 'a') +
           "\"}",
       "error: " + std::string(kRequestTooLarge)},
      // Not our key, or not first: never read further, never answered.
      {"a wrong key before deep arguments",
       R"({"key":"wrong","cmd":"x","args":)" + nested(100'000) + "}", "no answer"},
      {"the key after the name", fmt::format(R"({{"cmd":"plugin:window|title","key":"{}"}})", key),
       "no answer"},
      {"the key written with an escape",
       fmt::format(R"({{"key":"\u00{:x}{}","cmd":"plugin:window|title"}})", key[0], key.substr(1)),
       "no answer"},
      {"not an object", "[]", "no answer"},
      {"empty", "", "no answer"},
  };
  app.backend->load("main", std::string(kPlaceholderUrl));
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const auto timeout = c.expected == "no answer" ? std::chrono::milliseconds(100)
                                                   : std::chrono::milliseconds(20'000);
    EXPECT_EQ(outcome(app.backend->call_text(*app, "main", c.text, timeout)), c.expected) << c.name;
  }
  ::testing::internal::GetCapturedStderr();
}

// A long request is read away from the main thread, and one that the access table refuses is
// refused by its name alone: arguments that could not be read do not change the answer.
TEST(ShellBridgeText, LongRequestsAreDecidedByTheirName) {
  auto app = make_app();
  const std::string key = app->bridge().key();
  const std::string filler(2 * kMaxInlineRequest, 'a');
  const auto request = [&](std::string_view name, std::string_view args) {
    return fmt::format(R"({{"key":"{}","cmd":"{}","args":{}}})", key, name, args);
  };
  struct Case {
    std::string_view url;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kPlaceholderUrl, request("plugin:window|title", fmt::format(R"({{"x":"{}"}})", filler)),
       "ok: \"Dovra\""},
      {kPlaceholderUrl, request("plugin:window|title", R"({"x":")" + filler),
       "error: " + std::string(kUnreadableRequest) + ": parse error"},
      {kWebAppUrl, request("plugin:window|title", "[" + filler),
       "error: Command plugin:window|title not allowed by ACL"},
      {kWebAppUrl,
       request("plugin:__channel__|fetch", fmt::format(R"({{"channel":1,"x":"{}"}})", filler)),
       "ok: []"},
  };
  for (const auto& c : cases) {
    app.backend->load("main", std::string(c.url));
    // The reader's own messages quote the text they stopped at: only their start is compared.
    const std::string got = outcome(app.backend->call_text(*app, "main", c.text));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.url;
  }
}

// Whatever a command throws becomes its call's failure, on the main thread and on the runtime.
class ThrowingService final : public Service {
 public:
  ThrowingService() : Service("throwing") {
    add_command(
        "main", [](Call&) -> CommandResult { throw std::out_of_range("stoi"); }, true);
    add_command("runtime", [](Call&) -> CommandResult { throw 7; });
  }
};

TEST(ShellBridgeText, ThrowingCommandsFailTheirCall) {
  auto app = make_app([](AppContext& context) {
    for (const char* name : {"plugin:throwing|main", "plugin:throwing|runtime"}) {
      context.permissions.access.allowed[name] = {
          GrantEntry{{true, {}}, {"main"}, {}, std::nullopt}};
    }
  });
  ASSERT_TRUE(app->register_service(std::make_unique<ThrowingService>()).has_value());
  app.backend->load("main", std::string(kPlaceholderUrl));
  EXPECT_EQ(outcome(app.call("main", "plugin:throwing|main")), "error: the command failed: stoi");
  EXPECT_EQ(outcome(app.call("main", "plugin:throwing|runtime")), "error: the command failed");
  EXPECT_EQ(outcome(app.call("main", "plugin:window|title")), "ok: \"Dovra\"");
}

// Channel messages: the page is told when its queue starts, and again for a message that comes
// after a notice reached it with no fetch since (that fetch may be lost); a message for a web view
// that is gone is dropped, not queued for ever.
TEST(ShellBridgeChannels, NoticesAgainAndWebViewsThatAreGone) {
  auto app = make_app();
  const auto notices = [&] {
    app.backend->pump();
    const auto page = app.backend->page("main");
    int count = 0;
    for (const auto& message : page->delivered) {
      if (message.value("kind", "") == "channel" && message["channel"] == 7) ++count;
    }
    return count;
  };
  const auto fetch = [&] {
    return outcome(app.call("main", std::string(kChannelFetchCommand), {{"channel", 7}}));
  };
  app->send_channel("main", 7, 1);
  app->send_channel("main", 7, 2);  // while the first notice is on its way
  EXPECT_EQ(notices(), 1);
  // The page got the notice but has not fetched: the next message tells it again, once.
  app->send_channel("main", 7, 3);
  app->send_channel("main", 7, 4);
  EXPECT_EQ(notices(), 2);
  EXPECT_EQ(fetch(), "ok: [1,2,3,4]");
  app->send_channel("main", 7, 5);
  EXPECT_EQ(notices(), 3);
  EXPECT_EQ(fetch(), "ok: [5]");
  EXPECT_EQ(fetch(), "ok: []");

  app->add_webview("gone", "main");
  app->send_channel("gone", 7, 1);
  app->remove_webview("gone");
  app->send_channel("gone", 7, 2);  // say, a worker's progress after the view closed
  EXPECT_EQ(app->bridge().fetch_channel("gone", 7), json::Value::array());
}

}  // namespace
}  // namespace dovra::shell
