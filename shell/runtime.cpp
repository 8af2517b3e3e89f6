/*
 * Runs one asio context on a fixed set of threads, which the work guard keeps from returning while
 * idle.
 */
#include "shell/runtime.hpp"

namespace dovra::shell {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(context_)) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Emptied so that the destructor's stop, after an explicit one, joins nothing.
  threads_.clear();
}

}  // namespace dovra::shell
