// The WebView2 backend's own machinery under wine, without a web view: tasks posted to its
// message loop from other threads.
#include <winsock2.h>  // before windows.h

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/win32/webview2_backend.hpp"

namespace dovra::shell {
namespace {

// More tasks than a thread's queue holds posted messages (10,000), posted while the UI thread
// is busy elsewhere: one message wakes the loop for all of them, and they all run, in order.
TEST(WebView2BackendPost, TasksFromAnotherThreadNeedOneMessageAndAllRunInOrder) {
  auto made = make_webview2_backend({});
  ASSERT_TRUE(made) << made.error();
  Backend& backend = **made;
  constexpr int kTasks = 20000;
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < kTasks; ++i) backend.post([&ran, i] { ran.push_back(i); });
  });
  poster.join();  // the UI thread is held until every task is posted
  int wakes = 0;
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_APP + 1) ++wakes;
    DispatchMessageW(&message);
  }
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(ran.size(), std::size_t{kTasks});
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(ran[i], i);

  // A task posted after the queue ran wakes the loop again.
  backend.post([&ran] { ran.push_back(-1); });
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  EXPECT_EQ(ran.back(), -1);
}

}  // namespace
}  // namespace dovra::shell
