// The async runtime: a small pool of worker threads with timers. Service commands, HTTP
// exchanges and debounced saves run here; GTK work never does.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace dovra::shell {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  template <class F>
  void spawn(F&& task) {
    asio::post(context_, std::forward<F>(task));
  }
  // For timers (asio::steady_timer) and other asio objects bound to the pool.
  asio::io_context& context() { return context_; }
  // Stops accepting work and joins the threads; waiting tasks are dropped.
  void stop();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace dovra::shell
