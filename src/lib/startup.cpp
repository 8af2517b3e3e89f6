#include "src/lib/startup.hpp"

#include <pthread.h>

#include <iostream>
#include <optional>

#include "config/config.hpp"
#include "platform/platform.hpp"
#include "src/lib/gpu_preference.hpp"
#include "src/lib/setup.hpp"

namespace dovra::app {

namespace {

using ConfigResult = std::expected<shell::AppContext, std::string>;

struct ConfigJob {
  shell::AssetTable assets;
  std::function<ConfigResult(shell::AssetTable)> assemble;
  std::optional<ConfigResult> result;
};

// Builds the configuration on a thread of its own with the given stack; the assets move in and
// the configuration moves back. Fails with the system's error when the thread cannot start.
std::expected<ConfigResult, std::string> build_config_on_thread(ConfigJob job,
                                                                std::size_t stack_size) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
          pthread_setname_np(pthread_self(), "build-config");
          auto* work = static_cast<ConfigJob*>(data);
          work->result = work->assemble(std::move(work->assets));
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return std::unexpected(platform::describe(platform::OsError::from_errno(error)));
  }
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace

int run_program(StartupOptions options) {
  // 1. The GPU preference, before any web view exists.
  if (auto applied = apply_gpu_preference(platform::current()); !applied) {
    std::cerr << applied.error() << '\n';
    return shell::kExitFatal;
  }

  // 2. The builder with the setup hook.
  shell::Builder builder;
  builder.setup(options.setup ? options.setup
                              : shell::SetupHook([](shell::App& app) { return setup_app(app); }));

  // 3. The configuration, on its own thread.
  std::function<ConfigResult(shell::AssetTable)> assemble = config::assemble;
  if (options.assemble) assemble = options.assemble;
  ConfigJob job{config::embedded_assets(), std::move(assemble), std::nullopt};
  auto built = build_config_on_thread(std::move(job), options.config_stack_size);
  if (!built) {
    std::cerr << "unable to create thread with 8MiB stack: " << built.error() << '\n';
    return shell::kExitFatal;
  }
  if (!*built) {
    std::cerr << "failed to create the built-in configuration: " << built->error() << '\n';
    return shell::kExitFatal;
  }

  // 4. The application.
  auto backend = options.make_backend();
  if (!backend) {
    std::cerr << "error while running application: " << backend.error() << '\n';
    return shell::kExitFatal;
  }
  auto app = builder.build(std::move(**built), std::move(*backend));
  if (!app) {
    std::cerr << "error while running application: " << app.error() << '\n';
    return shell::kExitFatal;
  }

  // 5. The event loop, until the last window has closed.
  return (*app)->run();
}

}  // namespace dovra::app
