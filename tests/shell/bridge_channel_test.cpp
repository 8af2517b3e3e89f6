#include "shell/gtk/bridge_channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dovra::shell::bridge_channel {
namespace {

TEST(BridgeChannelFrames, RequestsAndAnswersSurviveTheirEncoding) {
  const std::vector<Request> requests = {
      {1, "", ""},
      {7, "dovra-asset://localhost/index.html", R"({"key":"k","cmd":"plugin:window|title"})"},
      {0xFFFFFFFFu, "https://dovra.app/a?b#c", std::string("\0\xFF\xC3\xA9 text", 9)},
  };
  for (const auto& request : requests) {
    const auto encoded = encode(request);
    ASSERT_TRUE(encoded.has_value());
    const std::string_view frame = *encoded;
    std::uint32_t size;
    std::memcpy(&size, frame.data(), 4);
    ASSERT_EQ(size, frame.size() - 4);
    auto decoded = decode_request(std::string(frame.substr(4)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, request.id);
    EXPECT_EQ(decoded->url, request.url);
    EXPECT_EQ(decoded->text(), request.text);
  }
  for (const bool ok : {true, false}) {
    const auto encoded = encode(Answer{42, ok, R"("Dovra")"});
    ASSERT_TRUE(encoded.has_value());
    const std::string_view frame = *encoded;
    auto decoded = decode_answer(frame.substr(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->id, 42u);
    EXPECT_EQ(decoded->ok, ok);
    EXPECT_EQ(decoded->text, R"("Dovra")");
  }
}

// A body longer than the limit gets no frame at all: its length might not fit the length field,
// and the rest of it would then read as frames of its own.
TEST(BridgeChannelFrames, BodiesOverTheLimitAreNotFramed) {
  const Request request{1, "https://x/", std::string(8, 'a')};  // body: 4 + 4 + 10 + 8 bytes
  EXPECT_TRUE(encode(request, 26));
  EXPECT_FALSE(encode(request, 25));
  EXPECT_TRUE(encode(Answer{1, true, "abc"}, 8));  // 4 + 1 + 3
  EXPECT_FALSE(encode(Answer{1, true, "abc"}, 7));
}

TEST(BridgeChannelFrames, CutBodiesAreRefused) {
  const std::string request = encode(Request{3, "https://x/", "{}"})->substr(4);
  EXPECT_FALSE(decode_request(request.substr(0, 3)));       // no whole id
  EXPECT_FALSE(decode_request(request.substr(0, 7)));       // no whole URL length
  EXPECT_FALSE(decode_request(request.substr(0, 9)));       // URL longer than what follows
  EXPECT_FALSE(decode_answer(std::string("\1\0\0\0", 4)));  // no flag
}

// Two endpoints over a socket pair on the default main context.
class BridgeChannelEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0); }

  // Runs the main loop until `done` holds, at most ten seconds.
  template <typename Done>
  bool run_until(Done done) {
    bool expired = false;
    const guint timer = g_timeout_add(
        10000, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    return done();
  }

  int ends_[2] = {-1, -1};
};

TEST_F(BridgeChannelEndpoints, BigAndSmallFramesArriveWholeAndInOrder) {
  std::vector<std::string> received;
  auto receiver = Endpoint::open(
      ends_[1], [&](Endpoint&, std::string_view body) { received.emplace_back(body); }, [] {});
  auto sender = Endpoint::open(
      ends_[0], [](Endpoint&, std::string_view) {}, [] {});
  // Far more than a socket buffer holds: the sender keeps the rest until the socket takes it.
  std::string big(8 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i % 251);
  sender->send(*encode(Answer{1, true, big}));
  sender->send(*encode(Answer{2, false, "second"}));
  sender->send(*encode(Answer{3, true, ""}));
  ASSERT_TRUE(run_until([&] { return received.size() == 3; }));
  EXPECT_EQ(decode_answer(received[0])->text, big);
  EXPECT_EQ(decode_answer(received[1])->text, "second");
  EXPECT_EQ(decode_answer(received[2])->id, 3u);
}

// Frames cut anywhere (inside a length, between frames, inside a body) and an empty frame.
TEST_F(BridgeChannelEndpoints, FramesCutAnywhereArriveWhole) {
  std::vector<std::string> received;
  auto receiver = Endpoint::open(
      ends_[1], [&](Endpoint&, std::string_view body) { received.emplace_back(body); }, [] {});
  const std::string long_text(100'000, 'y');
  std::string stream = *encode(Answer{1, true, "one"});
  stream += std::string(4, '\0');  // an empty frame
  stream += *encode(Answer{2, true, long_text});
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t piece = at < 16 ? 1 : 7919;  // byte by byte through the first lengths
    const auto sent = ::send(ends_[0], stream.data() + at, std::min(piece, stream.size() - at), 0);
    ASSERT_GT(sent, 0);
    at += static_cast<std::size_t>(sent);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  ASSERT_TRUE(run_until([&] { return received.size() == 3; }));
  EXPECT_EQ(decode_answer(received[0])->text, "one");
  EXPECT_EQ(received[1], "");
  EXPECT_EQ(decode_answer(received[2])->text, long_text);
}

TEST_F(BridgeChannelEndpoints, PeerGoneOrOversizedFrameEndsTheChannelOnce) {
  for (const bool oversized : {false, true}) {
    SCOPED_TRACE(oversized ? "oversized frame" : "peer closed");
    if (ends_[0] < 0) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_), 0);
    }
    int closed = 0;
    auto receiver = Endpoint::open(
        ends_[1], [](Endpoint&, std::string_view) {}, [&] { ++closed; });
    if (oversized) {
      const std::uint32_t size = static_cast<std::uint32_t>(kMaxFrame) + 1;
      ASSERT_EQ(::send(ends_[0], &size, 4, 0), 4);
    } else {
      ::close(ends_[0]);
      ends_[0] = -1;
    }
    ASSERT_TRUE(run_until([&] { return closed > 0; }));
    EXPECT_TRUE(receiver->closed());
    receiver->send(*encode(Answer{1, true, "after"}));  // ignored, no crash
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(closed, 1);
    if (ends_[0] >= 0) ::close(ends_[0]);
    ends_[0] = -1;
  }
}

TEST_F(BridgeChannelEndpoints, ClosingFromAHandlerStopsDelivery) {
  std::vector<std::string> received;
  std::shared_ptr<Endpoint> receiver;
  receiver = Endpoint::open(
      ends_[1],
      [&](Endpoint& from, std::string_view body) {
        received.emplace_back(body);
        EXPECT_EQ(&from, receiver.get());
        from.close();
      },
      [] {});
  auto sender = Endpoint::open(
      ends_[0], [](Endpoint&, std::string_view) {}, [] {});
  // Both frames in one write, so that they arrive in one read.
  sender->send(*encode(Answer{1, true, "one"}) + *encode(Answer{2, true, "two"}));
  ASSERT_TRUE(run_until([&] { return !received.empty(); }));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(received.size(), 1u);
  EXPECT_TRUE(receiver->closed());
}

}  // namespace
}  // namespace dovra::shell::bridge_channel
