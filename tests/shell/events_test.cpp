// Events, channels and resources as a page reaches them through the bridge.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>

#include "tests/shell/test_app.hpp"

namespace dovra::shell {
namespace {

using testing::kPlaceholderUrl;
using testing::make_app;
using testing::TestApp;

// Flattens an answer to one string, so a single comparison covers both the outcome and its text. A
// success starts with "ok: " followed by the dumped value, such as "ok: null" or "ok: []", so an
// unexpected success shows up in the test output instead of passing for an error. A failed reply
// must hold a string, or the conversion throws.
std::string failure(const std::optional<BridgeReply>& reply) {
  if (!reply) return "no answer";
  if (reply->ok) return "ok: " + reply->value.dump();
  return reply->value.get<std::string>();
}

// Pumps the backend first, so that what was queued for pages is counted. The list is the page's
// whole record and is not reset by reading it: counts in the tests are running totals. A web view
// without a page gives an empty list, the same as one that received nothing.
std::vector<json::Value> delivered(const TestApp& app, std::string_view webview) {
  app.backend->pump();
  auto page = app.backend->page(webview);
  return page ? page->delivered : std::vector<json::Value>{};
}

// The complete message as the page sees it. Tests compare whole values, so an extra or missing key
// fails them too.
json::Value event_message(std::string_view event, std::uint32_t id, std::uint32_t handler,
                          json::Value payload) {
  return {{"kind", "event"},
          {"event", event},
          {"id", id},
          {"handler", handler},
          {"payload", std::move(payload)}};
}

TEST(ShellBridgeEvents, ListenEmitUnlisten) {
  auto app = make_app();
  auto listened = app.call("main", "plugin:event|listen", {{"event", "ping"}, {"handler", 5}});
  ASSERT_TRUE(listened && listened->ok) << failure(listened);
  // The id comes from the shell and names the listener for unlisten; the handler, 5 here, is the
  // page's own number. Each message carries both.
  const auto id = listened->value.get<std::uint32_t>();

  app->emit("ping", {{"n", 1}});
  app->emit("pong", {{"n", 2}});
  // Comparing with a list of exactly one message also proves that "pong" did not reach a listener
  // for "ping".
  EXPECT_EQ(delivered(app, "main"),
            std::vector<json::Value>{event_message("ping", id, 5, {{"n", 1}})});

  // The page's own emit reaches listeners too; a missing payload is null.
  auto emitted = app.call("main", "plugin:event|emit", {{"event", "ping"}});
  ASSERT_TRUE(emitted && emitted->ok) << failure(emitted);
  EXPECT_EQ(delivered(app, "main").back(), event_message("ping", id, 5, nullptr));

  // Unlisten with the wrong event name or id leaves the listener in place.
  for (const json::Value& args : {json::Value{{"event", "pong"}, {"eventId", id}},
                                  json::Value{{"event", "ping"}, {"eventId", id + 1000}}}) {
    // Both calls answer ok although nothing is removed, so the reply alone cannot show whether a
    // listener is gone; the emit after the loop does.
    auto kept = app.call("main", "plugin:event|unlisten", args);
    ASSERT_TRUE(kept && kept->ok) << failure(kept);
  }
  // Two messages arrived before; a third shows that the listener survived both attempts.
  app->emit("ping", 3);
  EXPECT_EQ(delivered(app, "main").size(), 3u);

  auto removed = app.call("main", "plugin:event|unlisten", {{"event", "ping"}, {"eventId", id}});
  ASSERT_TRUE(removed && removed->ok) << failure(removed);
  app->emit("ping", 4);
  // Still three: the payload 4 found no listener.
  EXPECT_EQ(delivered(app, "main").size(), 3u);
}

TEST(ShellBridgeEvents, EmitToTargetsOneWebView) {
  auto app = make_app();
  app.backend->open_page(*app, "other", "other", std::string(kPlaceholderUrl));
  auto listened = app.call("main", "plugin:event|listen", {{"event", "ping"}, {"handler", 1}});
  ASSERT_TRUE(listened && listened->ok) << failure(listened);
  // This listener is registered directly on the app's events, without a bridge call. Its handler 2
  // differs from the 1 used by "main", so a message sent to the wrong page could be told apart.
  const std::uint32_t other_id = app->events().listen("other", "ping", 2);

  struct Case {
    json::Value target;
    std::size_t main_count, other_count;
  };
  // The counts accumulate from row to row. A plain label and an object with a label both address
  // "main", taking it from 0 to 1 to 2; "other" then gets its first message. An unknown label is
  // no error: the call answers ok and both totals stay as they were.
  const std::vector<Case> cases = {
      {"main", 1, 0},
      {{{"kind", "WebviewWindow"}, {"label", "main"}}, 2, 0},
      {"other", 2, 1},
      {"nobody", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.dump());
    auto reply = app.call("main", "plugin:event|emit_to",
                          {{"event", "ping"}, {"target", c.target}, {"payload", 7}});
    ASSERT_TRUE(reply && reply->ok) << failure(reply);
    EXPECT_EQ(delivered(app, "main").size(), c.main_count);
    EXPECT_EQ(delivered(app, "other").size(), c.other_count);
  }
  EXPECT_EQ(delivered(app, "other").back(), event_message("ping", other_id, 2, 7));

  EXPECT_EQ(failure(app.call("main", "plugin:event|emit_to", {{"event", "ping"}, {"target", 5}})),
            "invalid args `target` for command `emit_to`: expected a label or an object with a "
            "label");

  // A closed web view's listeners go with it.
  app.backend->close_window(*app, "other");
  app->emit("ping", 8);
  // A plain emit is not targeted, so "main" goes from 2 to 3. The refused target before it added
  // nothing.
  EXPECT_EQ(delivered(app, "main").size(), 3u);
}

TEST(ShellBridgeEvents, EventNames) {
  auto app = make_app();
  const std::string bad_name =
      "invalid args `event` for command `listen`: Event name must include only alphanumeric "
      "characters, `-`, `/`, `:` and `_`.";
  struct Case {
    json::Value event;
    std::string expected;  // "ok" or the failure
  };
  // The empty name gets the same text as a name with a bad character. The last string is "café" in
  // UTF-8: letters outside ASCII do not count as alphanumeric.
  const std::vector<Case> cases = {
      {"a-b/c:d_E9", "ok"},
      {"", bad_name},
      {"a b", bad_name},
      {"a.b", bad_name},
      {"caf\xC3\xA9", bad_name},
      {5,
       "invalid args `event` for command `listen`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    auto reply = app.call("main", "plugin:event|listen", {{"event", c.event}, {"handler", 1}});
    ASSERT_TRUE(reply.has_value());
    // A successful listen answers with an id that the table does not predict, so any success is
    // reduced to "ok".
    EXPECT_EQ(reply->ok ? "ok" : failure(reply), c.expected) << c.event.dump();
  }
}

// A service that sends on a channel a page passes to it. It runs on the main thread, so that its
// messages are all queued before any notice posted for them is delivered: the batch is one notice.
class ChannelProbe final : public Service {
 public:
  ChannelProbe() : Service("probe") {
    add_command(
        "send",
        [](Call& c) -> CommandResult {
          DOVRA_TRY(channel, arg<Channel>(c, "onEvent"));
          DOVRA_TRY(count, arg<std::uint32_t>(c, "count"));
          for (std::uint32_t i = 0; i < count; ++i) channel.send({{"n", i}});
          // The id goes back to the caller, which lets a test check that "__CHANNEL__:9" was read
          // as 9.
          return channel.id();
        },
        /*main_thread=*/true);
  }
};

TestApp app_with_probe() {
  auto app = make_app([](AppContext& context) {
    // A local grant for the window "main", made in place: g++ 12 at -O3 warns that the string of
    // a braced temporary entry may be used uninitialized when it is destroyed.
    auto& grants = context.permissions.access.allowed["plugin:probe|send"];
    // Clearing first makes the entry for "main" the only grant for this command, whatever the
    // context held before.
    grants.clear();
    grants.emplace_back().window_patterns = {"main"};
  });
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
  EXPECT_TRUE(app->register_service(std::make_unique<ChannelProbe>()).has_value());
  return app;
}

TEST(ShellBridgeChannels, QueuedMessagesAreFetchedOnce) {
  auto app = app_with_probe();
  auto fetch = [&](std::string_view webview, json::Value channel) {
    return app.call(webview, "plugin:__channel__|fetch", {{"channel", std::move(channel)}});
  };

  auto sent = app.call("main", "plugin:probe|send", {{"onEvent", "__CHANNEL__:9"}, {"count", 2}});
  ASSERT_TRUE(sent && sent->ok) << failure(sent);
  EXPECT_EQ(sent->value, 9);
  // One notice for the batch, not one per message.
  const json::Value notice = {{"kind", "channel"}, {"channel", 9}};
  EXPECT_EQ(delivered(app, "main"), std::vector<json::Value>{notice});

  // A channel that holds nothing answers with an empty list, not an error, and asking for 8 leaves
  // the queue of 9 alone.
  EXPECT_EQ(fetch("main", 8)->value, json::Value::array());
  EXPECT_EQ(fetch("main", 9)->value, (json::Value{{{"n", 0}}, {{"n", 1}}}));
  EXPECT_EQ(fetch("main", 9)->value, json::Value::array());

  // After a fetch the next message brings a new notice.
  Channel(&*app, "main", 9).send("again");
  // The record holds the notice of the first batch and the new one; the fetches in between added
  // none.
  EXPECT_EQ(delivered(app, "main"), (std::vector<json::Value>{notice, notice}));

  // Queues belong to their web view; the fetch passes the table from any page.
  app.backend->open_page(*app, "other", "other", std::string(kPlaceholderUrl));
  // The same number 9 in another web view is a different queue, so "again" stays with "main".
  EXPECT_EQ(fetch("other", 9)->value, json::Value::array());
  app.backend->load("main", "https://dovra.app/");
  // The message queued before the navigation is still there afterwards.
  EXPECT_EQ(fetch("main", 9)->value, json::Value::array({"again"}));
}

TEST(ShellBridgeChannels, ArgumentErrors) {
  auto app = app_with_probe();
  const std::string bad_id = "invalid args `channel` for command `fetch`: expected a channel id";
  // Every kind of mistake gets the same text here. 4294967296 is 2^32, one more than 32 bits hold;
  // the largest id, 4294967295, is accepted below.
  for (const json::Value& args :
       {json::Value::object(), json::Value{{"channel", "1"}}, json::Value{{"channel", -1}},
        json::Value{{"channel", 1.5}}, json::Value{{"channel", 4294967296ULL}},
        json::Value{{"channel", nullptr}}, json::Value::array()}) {
    EXPECT_EQ(failure(app.call("main", "plugin:__channel__|fetch", args)), bad_id) << args.dump();
  }
  EXPECT_TRUE(app.call("main", "plugin:__channel__|fetch", {{"channel", 4294967295ULL}})->ok);

  const std::string bad_channel = "invalid args `onEvent` for command `send`: ";
  // The prefix must match exactly and be followed by digits only, within 32 bits: even a trailing
  // space is refused, and so is a bare number.
  for (const json::Value& channel :
       {json::Value("__CHANNEL__:"), json::Value("__CHANNEL__:x"), json::Value("__CHANNEL__:-1"),
        json::Value("__CHANNEL__:4294967296"), json::Value("__CHANNEL__:1 "),
        json::Value("CHANNEL:1"), json::Value(1)}) {
    auto reply = app.call("main", "plugin:probe|send", {{"onEvent", channel}, {"count", 1}});
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->ok) << channel.dump();
    EXPECT_TRUE(failure(reply).starts_with(bad_channel)) << failure(reply);
  }
  // With a count of 1, any accepted channel would have left a notice here.
  EXPECT_EQ(delivered(app, "main"), std::vector<json::Value>{});
}

// Counts closings in the test's own counter. It keeps only a reference, so the counter must be
// alive whenever a resource is closed.
class Counted final : public Resource {
 public:
  explicit Counted(std::atomic<int>& closes) : closes_(closes) {}
  void on_close() override { ++closes_; }

 private:
  std::atomic<int>& closes_;
};

TEST(ShellBridgeResources, CloseThroughTheBridge) {
  auto app = make_app();
  app.backend->open_page(*app, "other", "other", std::string(kPlaceholderUrl));
  std::atomic<int> closes = 0;
  const ResourceId own =
      app->find_webview("main")->resources().add(std::make_shared<Counted>(closes));
  const ResourceId shared = app->resources().add(std::make_shared<Counted>(closes));
  const ResourceId foreign =
      app->find_webview("other")->resources().add(std::make_shared<Counted>(closes));
  // A close request carries just a number, yet it can reach both the caller's own table and the
  // app's, so ids must differ across tables.
  EXPECT_NE(own, shared);
  EXPECT_NE(shared, foreign);
  EXPECT_NE(own, foreign);
  // 7 serves below as an id that names nothing; were it the id of "main"'s resource, that call
  // would close it.
  ASSERT_NE(own, 7u);

  auto close = [&](json::Value rid) {
    return failure(app.call("main", "plugin:resources|close", {{"rid", std::move(rid)}}));
  };
  EXPECT_EQ(close(7), "The resource id 7 is invalid.");
  // Another web view's resources are not the caller's.
  EXPECT_EQ(close(foreign), fmt::format("The resource id {} is invalid.", foreign));
  EXPECT_EQ(close(own), "ok: null");
  EXPECT_EQ(close(shared), "ok: null");
  EXPECT_EQ(closes, 2);
  EXPECT_EQ(close(own), fmt::format("The resource id {} is invalid.", own));
  // A repeated close does not run on_close again.
  EXPECT_EQ(closes, 2);

  // A web view that goes closes what it held.
  app.backend->close_window(*app, "other");
  // The third closing is that of the foreign resource, which the refused call had left open.
  EXPECT_EQ(closes, 3);
}

TEST(ShellBridgeResources, ArgumentErrors) {
  auto app = make_app();
  const std::string prefix = "invalid args `rid` for command `close`: ";
  struct Case {
    json::Value args;
    std::string reason;
  };
  // Integers outside the range of u32 are an invalid value; anything that is not an integer, even
  // "7" or 1.5, is an invalid type. Keys are case-sensitive, and an argument list that is an array
  // has no keys at all.
  const std::vector<Case> cases = {
      {json::Value::object(), "missing required key"},
      {{{"rid", "7"}}, "invalid type: string \"7\", expected u32"},
      {{{"rid", nullptr}}, "invalid type: null, expected u32"},
      {{{"rid", true}}, "invalid type: boolean `true`, expected u32"},
      {{{"rid", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"rid", json::Value::array({7})}}, "invalid type: sequence, expected u32"},
      {{{"rid", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"rid", 4294967296ULL}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"RID", 7}}, "missing required key"},
      {json::Value::array({7}), "missing required key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(app.call("main", "plugin:resources|close", c.args)), prefix + c.reason)
        << c.args.dump();
  }
}

// Pages send parsed JSON, where non-negative integers are unsigned; values built in code are
// signed. Both are the same number.
TEST(ShellBridgeResources, IntegerArgumentsWhateverTheirStorage) {
  auto app = make_app();
  for (const json::Value& rid : {json::Value(7), json::Value(7u), json::Value::parse("7")}) {
    EXPECT_EQ(failure(app.call("main", "plugin:resources|close", {{"rid", rid}})),
              "The resource id 7 is invalid.");
    // Channel 7 was never used, so an accepted id shows as an empty list.
    EXPECT_EQ(failure(app.call("main", "plugin:__channel__|fetch", {{"channel", rid}})), "ok: []");
  }
}

}  // namespace
}  // namespace dovra::shell
