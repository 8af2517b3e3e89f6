// The start-up sequence: GPU preference, builder, configuration on its own thread, application,
// event loop. Gives the process's exit status.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace dovra::app {

struct StartupOptions {
  // Makes the window backend once the configuration exists.
  std::function<std::expected<std::unique_ptr<shell::Backend>, std::string>()> make_backend;
  // Builds the configuration on the configuration thread (the built-in one unless a test says).
  std::function<std::expected<shell::AppContext, std::string>(shell::AssetTable)> assemble;
  // The configuration thread's stack.
  std::size_t config_stack_size = std::size_t{8} << 20;
  // The setup hook (the program's own unless a test says).
  shell::SetupHook setup;
};

int run_program(StartupOptions options);

}  // namespace dovra::app
