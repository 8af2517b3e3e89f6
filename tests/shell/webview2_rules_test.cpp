// The Windows backend's decisions that need no window system: sizes from the DPI, menu
// accelerators as virtual keys, which requests the shell answers, the page glue's message format,
// the web view's text as UTF-8, and the offline page's reading of the web view's error statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/accelerator.hpp"
#include "shell/bridge_limits.hpp"
#include "shell/offline/offline.hpp"
#include "shell/win32/page_rules.hpp"

namespace dovra::shell::win32 {
namespace {

TEST(WebView2Sizes, LogicalPixelsScaleWithTheDpi) {
  struct Case {
    double width, height;
    unsigned dpi;
    Size expected;
  };
  const Case cases[] = {
      {1200, 800, 96, {1200, 800}},
      {1200, 800, 120, {1500, 1000}},
      {1200, 800, 144, {1800, 1200}},
      {1200, 800, 192, {2400, 1600}},
      {1200, 800, 168, {2100, 1400}},
      {801, 601, 120, {1001, 751}},  // 1001.25, 751.25
      {3, 3, 144, {5, 5}},           // 4.5 rounds up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    const Size size = physical_size(c.width, c.height, c.dpi);
    EXPECT_EQ(size.width, c.expected.width);
    EXPECT_EQ(size.height, c.expected.height);
  }
}

TEST(WebView2Sizes, CentresInTheWorkArea) {
  const Rect area{0, 0, 1920, 1040};
  Position at = centre_in({1216, 839}, area);
  EXPECT_EQ(at.x, 352);
  EXPECT_EQ(at.y, 100);
  // A second monitor left of the first, with its own origin.
  at = centre_in({1000, 500}, Rect{-2560, 40, 0, 1440});
  EXPECT_EQ(at.x, -2560 + 780);
  EXPECT_EQ(at.y, 40 + 450);
  // Larger than the area: its top-left corner stays in it.
  at = centre_in({3000, 2000}, area);
  EXPECT_EQ(at.x, 0);
  EXPECT_EQ(at.y, 0);
}

TEST(WebView2Colour, ReadsHexColours) {
  EXPECT_EQ(parse_colour("#313338"), (Rgb{0x31, 0x33, 0x38}));
  EXPECT_EQ(parse_colour("#FFfe00"), (Rgb{0xFF, 0xFE, 0x00}));
  for (const char* bad : {"", "313338", "#31333", "#3133380", "#31333g", "red"}) {
    EXPECT_EQ(parse_colour(bad), std::nullopt) << bad;
  }
}

TEST(WebView2Accelerators, TranslateToVirtualKeys) {
  struct Case {
    Accelerator accelerator;
    std::optional<KeyChord> expected;
  };
  const Case cases[] = {
      {{.control = true, .key = "S"}, KeyChord{true, false, false, 'S'}},
      {{.control = true, .shift = true, .key = "Z"}, KeyChord{true, true, false, 'Z'}},
      {{.alt = true, .key = "5"}, KeyChord{false, false, true, '5'}},
      {{.key = "F1"}, KeyChord{false, false, false, 0x70}},
      {{.key = "F12"}, KeyChord{false, false, false, 0x7B}},
      {{.key = "F24"}, KeyChord{false, false, false, 0x87}},
      {{.key = "Enter"}, KeyChord{false, false, false, 0x0D}},
      {{.key = "Escape"}, KeyChord{false, false, false, 0x1B}},
      {{.key = "PageDown"}, KeyChord{false, false, false, 0x22}},
      {{.key = "Left"}, KeyChord{false, false, false, 0x25}},
      {{.key = "Delete"}, KeyChord{false, false, false, 0x2E}},
      {{.control = true, .key = "Plus"}, KeyChord{true, false, false, 0xBB}},
      {{.control = true, .key = "Minus"}, KeyChord{true, false, false, 0xBD}},
      {{.control = true, .key = ","}, KeyChord{true, false, false, 0xBC}},
      {{.control = true, .key = "/"}, KeyChord{true, false, false, 0xBF}},
      // Shifted characters of the US layout: their key with Shift.
      {{.control = true, .key = "?"}, KeyChord{true, true, false, 0xBF}},
      {{.control = true, .key = "!"}, KeyChord{true, true, false, '1'}},
      {{.control = true, .key = ")"}, KeyChord{true, true, false, '0'}},
      // The Windows key cannot be in an accelerator table; nor can keys Windows has no code for.
      {{.super = true, .key = "A"}, std::nullopt},
      {{.key = "F25"}, std::nullopt},
      {{.key = "F0"}, std::nullopt},
      {{.key = "Menu"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator.key);
    EXPECT_EQ(key_chord(c.accelerator), c.expected);
  }
}

TEST(WebView2Accelerators, EveryNamedKeyHasAVirtualKey) {
  for (const auto& named : kNamedKeys) {
    EXPECT_TRUE(key_chord(Accelerator{.key = std::string(named.name)})) << named.name;
  }
}

TEST(WebView2Accelerators, ReloadKeysAreF5AndCtrlRAlone) {
  EXPECT_TRUE(is_reload_key({false, false, false, 0x74}));
  EXPECT_TRUE(is_reload_key({true, false, false, 'R'}));
  EXPECT_FALSE(is_reload_key({true, true, false, 'R'}));
  EXPECT_FALSE(is_reload_key({false, false, true, 0x74}));
  EXPECT_FALSE(is_reload_key({false, false, false, 'R'}));
}

TEST(WebView2Accelerators, MenuLabelsShowTheCombination) {
  EXPECT_EQ(menu_label("Save", Accelerator{.control = true, .shift = true, .key = "S"}),
            "Save\tCtrl+Shift+S");
  EXPECT_EQ(menu_label("Copy & Paste", std::nullopt), "Copy && Paste");
  // A combination Windows cannot bind is not shown either.
  EXPECT_EQ(menu_label("Find", Accelerator{.super = true, .key = "F"}), "Find");
}

TEST(WebView2Resources, OnlyTheShellsHostsAreAnswered) {
  CustomProtocols protocols;
  protocols.add("dovra-files");
  using Kind = ResourceRoute::Kind;
  struct Case {
    std::string_view url;
    ResourceRoute expected;
    bool https = false;  // the view's scheme
  };
  const Case cases[] = {
      {"http://dovra-asset.localhost/index.html", {Kind::kAsset, "", "/index.html"}},
      {"http://dovra-asset.localhost:80/a%20b?x=1#f", {Kind::kAsset, "", "/a%20b"}},
      {"HTTP://DOVRA-ASSET.LOCALHOST/x", {Kind::kAsset, "", "/x"}},
      {"https://dovra-asset.localhost/", {Kind::kAsset, "", "/"}, true},
      {"http://dovra-files.localhost/", {Kind::kProtocol, "dovra-files", ""}},
      {"https://dovra-files.localhost/a", {Kind::kProtocol, "dovra-files", ""}, true},
      // The shell's hosts on a scheme or port the view is not served on: refused, never left to
      // the network, where any program on loopback may answer.
      {"https://dovra-asset.localhost/", {Kind::kRefused, "dovra-asset", ""}},
      {"http://dovra-asset.localhost/", {Kind::kRefused, "dovra-asset", ""}, true},
      {"http://dovra-asset.localhost:8080/", {Kind::kRefused, "dovra-asset", ""}},
      {"https://dovra-asset.localhost:8443/", {Kind::kRefused, "dovra-asset", ""}, true},
      {"http://dovra-files.localhost:9000/", {Kind::kRefused, "dovra-files", ""}},
      // Not ours: other .localhost hosts, other schemes, look-alike hosts, bare localhost.
      {"https://other.localhost/", {}},
      {"http://other.localhost:8080/", {}},
      {"https://localhost/", {}},
      {"https://.localhost/", {}},
      {"https://dovra-asset.localhost.example.com/", {}},
      {"https://x.dovra-asset.localhost/", {}},
      {"ws://dovra-asset.localhost/", {}},
      {"file:///C:/dovra-asset.localhost/", {}},
      {"https://dovra.app/?https://dovra-asset.localhost/", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(resource_route(c.url, protocols, c.https), c.expected);
  }
}

// Navigations that must not happen: the shell's hosts in a form the view does not serve, and a
// frame's navigation to them below a top document that is not one of the shell's pages.
TEST(WebView2Resources, NavigationsToTheShellsHostsOnlyWhereTheyAreServed) {
  CustomProtocols protocols;
  const std::string local = "http://dovra-asset.localhost/index.html";
  const std::string remote = "https://dovra.app/";
  struct Case {
    std::string_view to;
    bool frame;
    const std::string& top;
    bool refused;
  };
  const Case cases[] = {
      {"http://dovra-asset.localhost/index.html", false, remote, false},
      {"http://dovra-asset.localhost:8123/", false, local, true},
      {"https://dovra-asset.localhost/", false, local, true},
      {"http://dovra-asset.localhost/frame.html", true, local, false},
      {"http://dovra-asset.localhost/frame.html", true, remote, true},
      {"http://dovra-asset.localhost:8123/", true, local, true},
      {"https://elsewhere.test/", true, remote, false},
      {"http://other.localhost:8123/", true, local, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.to) + (c.frame ? " in a frame below " + c.top : ""));
    EXPECT_EQ(refuses_navigation(c.to, protocols, false, c.frame, c.top), c.refused);
  }
}

// The Edit menu's items go to the engine as its own editing commands, which run in the focused
// frame (a script would run in the top document, and the engine refuses a script's paste).
TEST(WebView2Menus, EditingItemsAreTheEnginesCommands) {
  for (const auto& [item, command] :
       {std::pair{"Copy", "copy"}, std::pair{"Cut", "cut"}, std::pair{"Paste", "paste"},
        std::pair{"SelectAll", "selectAll"}, std::pair{"Undo", "undo"},
        std::pair{"Redo", "redo"}}) {
    const auto events = editing_key_events(item);
    ASSERT_TRUE(events) << item;
    EXPECT_EQ(json::Value::parse(events->key_down),
              json::Value::parse(std::string(R"({"type":"rawKeyDown","commands":[")") + command +
                                 "\"]}"));
    EXPECT_EQ(json::Value::parse(events->key_up), json::Value::parse(R"({"type":"keyUp"})"));
  }
  EXPECT_EQ(editing_key_events("Quit"), std::nullopt);
  EXPECT_EQ(editing_key_events("copy"), std::nullopt);
}

// One decision for a key wherever the focus is: AltGr text is never an accelerator, and the
// menu's binding of a key wins over the built-in reload keys.
TEST(WebView2Keys, WhatAKeyPressDoes) {
  const KeyChord ctrl_alt_q{true, false, true, 'Q'}, f5{false, false, false, 0x74},
      ctrl_r{true, false, false, 'R'};
  struct Case {
    const char* name;
    KeyPress press;
    bool menu_binds;
    KeyUse use;
  };
  const Case cases[] = {
      {"AltGr+Q typing @", {ctrl_alt_q, true, true}, true, KeyUse::kNone},
      {"Ctrl+Alt+Q with the left keys", {ctrl_alt_q, false, false}, true, KeyUse::kMenuItem},
      {"Ctrl+RightAlt+Q where it types nothing",
       {ctrl_alt_q, true, false},
       true,
       KeyUse::kMenuItem},
      {"F5 bound by the menu", {f5}, true, KeyUse::kMenuItem},
      {"F5", {f5}, false, KeyUse::kReload},
      {"Ctrl+R bound by the menu", {ctrl_r}, true, KeyUse::kMenuItem},
      {"Ctrl+R", {ctrl_r}, false, KeyUse::kReload},
      {"Q", {{false, false, false, 'Q'}}, false, KeyUse::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(key_use(c.press, c.menu_binds), c.use) << c.name;
}

TEST(WebView2Resources, FirstPageAddress) {
  EXPECT_EQ(asset_page_url("index.html", false), "http://dovra-asset.localhost/index.html");
  EXPECT_EQ(asset_page_url("/a/b.html", true), "https://dovra-asset.localhost/a/b.html");
  EXPECT_EQ(asset_page_url("", true), "https://dovra-asset.localhost/");
}

TEST(WebView2Messages, PostedRequestsCarryTheirDocumentAndACallId) {
  EXPECT_EQ(read_posted_request("0a9f.12:{\"key\":\"k\"}"), (PostedRequest{"0a9f", 12, 8}));
  EXPECT_EQ(read_posted_request("e.1:"), (PostedRequest{"e", 1, 4}));
  const std::string longest = std::string(kMaxDocumentId, 'f') + ".1:x";
  EXPECT_TRUE(read_posted_request(longest));
  for (const std::string& bad :
       std::vector<std::string>{"", ":x", "12:x", ".1:x", "ab.:x", "ab.12", "AB.1:x", "a b.1:x",
                                "ab.a1:x", "ab. 1:x", "ab.12345678901234567:x", "f" + longest}) {
    EXPECT_EQ(read_posted_request(bad), std::nullopt) << bad;
  }
}

TEST(WebView2Messages, AnswersAndEvents) {
  EXPECT_EQ(answer_message("d0c", 7, BridgeReply{true, json::Value::parse(R"({"a":[1,"é"]})")}),
            "ad0c.7:1{\"a\":[1,\"é\"]}");
  EXPECT_EQ(answer_message("d0c", 8, BridgeReply{false, json::Value("no")}), "ad0c.8:0\"no\"");
  EXPECT_EQ(event_message(R"({"kind":"event"})"), "e{\"kind\":\"event\"}");
  // Past the bridge's limit the answer is the failure that says so.
  const std::string large(kMaxBridgeMessage, 'x');
  EXPECT_EQ(answer_message("d0c", 9, BridgeReply{true, json::Value(large)}),
            std::string("ad0c.9:0\"") + kAnswerTooLarge + "\"");
}

TEST(WebView2Messages, Utf16ToUtf8KeepsUnpairedSurrogates) {
  EXPECT_EQ(utf16_to_wtf8(u"abc"), "abc");
  EXPECT_EQ(utf16_to_wtf8(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(utf16_to_wtf8(u"\U0001F600"), "\xf0\x9f\x98\x80");
  // An unpaired surrogate keeps its own three bytes, which no UTF-8 reader takes.
  const char16_t lone_high[] = {u'a', 0xD83D, u'b'};
  EXPECT_EQ(utf16_to_wtf8(std::u16string_view(lone_high, 3)),
            "a\xed\xa0\xbd"
            "b");
  const char16_t lone_low[] = {0xDE00};
  EXPECT_EQ(utf16_to_wtf8(std::u16string_view(lone_low, 1)), "\xed\xb8\x80");
}

}  // namespace
}  // namespace dovra::shell::win32

namespace dovra::shell::offline {
namespace {

TEST(WebView2OfflinePage, WebErrorStatuses) {
  struct Case {
    int status;
    bool network;
    std::optional<Failure> expected;
  };
  const Case cases[] = {
      {13, true, Failure::kNameNotFound},  // host name not resolved
      {13, false, Failure::kNoNetwork},
      {12, true, Failure::kRefused},   // cannot connect
      {12, false, Failure::kRefused},  // a host that answered was reached
      {10, true, Failure::kReset},     // connection reset
      {9, true, std::nullopt},         // aborted: replaced by a navigation, or a download
      {7, true, Failure::kTimedOut},
      {7, false, Failure::kNoNetwork},
      {6, true, Failure::kUnreachable},  // server unreachable
      {11, true, Failure::kNoNetwork},   // disconnected
      {2, true, Failure::kInsecure},     // certificate expired
      {1, false, Failure::kInsecure},
      {14, true, std::nullopt},  // cancelled: a new navigation replaced it
      {0, true, std::nullopt},   // unknown: the runtime's own handling
      {17, true, std::nullopt},  // credentials asked for
      {99, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(classify_web_error(c.status, c.network), c.expected);
  }
  EXPECT_EQ(certificate_problems_of_web_error(2), unsigned{kExpired});
  EXPECT_EQ(certificate_problems_of_web_error(1), unsigned{kBadIdentity});
  EXPECT_EQ(certificate_problems_of_web_error(3), 0u);
  EXPECT_EQ(sentence(Failure::kInsecure, certificate_problems_of_web_error(2)),
            "The connection is not secure: the server's certificate has expired.");
}

}  // namespace
}  // namespace dovra::shell::offline
