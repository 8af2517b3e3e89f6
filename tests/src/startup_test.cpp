/*
 * Drives the program's whole start-up through run_program, with a headless backend and a fake
 * platform, and checks the exit status, the text on stderr and how far the run got. The steps come
 * in a fixed order: GPU preference, configuration on its own thread, backend, windows, setup hook,
 * event loop. Harness supplies working defaults for the replaceable steps, and a test swaps or
 * wraps the one it studies. A successful run ends only when its windows are closed, so a hook that
 * succeeds also has to schedule that. The last test leaves run_program aside and calls
 * navigate_main on an app built by hand.
 */
#include "src/lib/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#ifdef _WIN32
#include <windows.h>  // after startup.hpp, whose asio wants winsock2.h first
#endif

#include "config/build_settings.hpp"
#include "config/config.hpp"
#include "shell/headless/headless_backend.hpp"
#include "src/lib/gpu_preference.hpp"
#include "src/lib/setup.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::app {
namespace {

using fakes::FakePlatform;
using fakes::ScopedPlatform;
using fakes::TempDir;
using BackendResult = std::expected<std::unique_ptr<shell::Backend>, std::string>;
using HookResult = std::expected<void, std::string>;

// The page that `main` shows before the setup hook sends it to the web application.
const std::string kPlaceholderUrl = "http://dovra-asset.localhost/index.html";
const std::string kWebApp = std::string(config::kWebAppOrigin) + "/";

struct Outcome {
  int status;
  std::string err;
};

// Start-up against the headless backend, with the known folders in temporary folders.
struct Harness {
  // The order of these members matters: `installed` refers to `os`, so it is declared after it and
  // destroyed before it. The platform is thus withdrawn while it still exists, and the folders are
  // removed last.
  TempDir roaming, local;
  FakePlatform os;
  ScopedPlatform installed{os};
  shell::HeadlessBackend* backend = nullptr;  // valid while run_program runs
  int backends_made = 0;
  int hook_calls = 0;

  Harness() {
    os.roaming = roaming.path();
    os.local = local.path();
  }

  // Ends the loop once the current turn is over, as closing every window does.
  void close_all_soon(shell::App& app) {
    // Posted, not done at once, so that the hook can return before its windows go. The task keeps
    // a reference to `app`, which therefore has to live until the loop has run it.
    backend->post([this, &app] {
      for (const auto& webview : app.webviews())
        backend->close_window(app, webview->window_label());
    });
  }

  // A headless backend, the built-in configuration, and a hook that counts its calls and lets
  // the loop end.
  StartupOptions options() {
    // The functions below capture `this`, so the options must not be run after the Harness is
    // gone.
    StartupOptions options;
    options.make_backend = [this]() -> BackendResult {
      ++backends_made;
      auto made = std::make_unique<shell::HeadlessBackend>();
      // The plain pointer is taken before ownership passes to the caller; tests use it to reach
      // the backend from their hooks.
      backend = made.get();
      return made;
    };
    options.setup = [this](shell::App& app) -> HookResult {
      ++hook_calls;
      close_all_soon(app);
      return {};
    };
    return options;
  }

  Outcome run(StartupOptions options) {
    ::testing::internal::CaptureStderr();
    // The status is stored first because the captured text is complete only after run_program has
    // returned.
    const int status = run_program(std::move(options));
    return {status, ::testing::internal::GetCapturedStderr()};
  }
};

// ---- fatal start-up failures ----

struct FailureCase {
  // The two counts tell where the run stopped: 0 and 0 before the backend was asked for, 1 and 0
  // between that and the hook, 1 and 1 in the hook itself.
  const char* name;
  std::function<void(Harness&, StartupOptions&)> arrange;
  std::string message;  // the whole of stderr; a prefix when `prefix_only`
  bool prefix_only;
  int backends_made;
  int hook_calls;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, EndsWithStatus101AndOneMessage) {
  const auto& c = GetParam();
#ifdef _WIN32
  // Compared as a string_view, since == on two `const char*` would compare addresses.
  if (std::string_view(c.name) == "ConfigurationThreadCannotStart") {
    GTEST_SKIP() << "the Windows thread library passes the stack size on as 32 bits, so no size "
                    "makes the thread fail to start";
  }
#endif
  Harness h;
  auto options = h.options();
  // Runs after the defaults are filled in, so that a case can wrap a default function as well as
  // replace it.
  c.arrange(h, options);
  const auto outcome = h.run(std::move(options));
  EXPECT_EQ(outcome.status, 101);
  if (c.prefix_only) {
    EXPECT_TRUE(outcome.err.starts_with(c.message)) << outcome.err;
    // The 1 stands for the final newline, so at least one character of system text has to follow
    // the prefix. That text differs between systems and is not compared.
    EXPECT_GT(outcome.err.size(), c.message.size() + 1) << "no system error text: " << outcome.err;
  } else {
    EXPECT_EQ(outcome.err, c.message);
  }
  EXPECT_TRUE(outcome.err.ends_with("\n"));
  // Together with the check for a final newline, this means that stderr holds exactly one line.
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_EQ(h.backends_made, c.backends_made);
  EXPECT_EQ(h.hook_calls, c.hook_calls);
}

// The thread case asks for a stack of 2^60 bytes, more than can be mapped, yet the message still
// speaks of 8MiB. Its end is the system's own text, hence the prefix comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailureCase{
            "EnvironmentVariableCannotBeSet",
            [](Harness& h, StartupOptions&) {
              fakes::write_settings(h.roaming.path(), R"({"disableGpuAcceleration":true})");
              h.os.set_env_error = platform::OsError{22, "Invalid argument"};
            },
            "failed to set environment variable `\"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS\"` "
            "to `\"--disable-gpu\"`: Invalid argument\n",
            false, 0, 0},
        FailureCase{"ConfigurationThreadCannotStart",
                    [](Harness&, StartupOptions& o) { o.config_stack_size = std::size_t{1} << 60; },
                    "unable to create thread with 8MiB stack: ", true, 0, 0},
        FailureCase{"ConfigurationFails",
                    [](Harness&, StartupOptions& o) {
                      o.assemble =
                          [](shell::AssetTable) -> std::expected<shell::AppContext, std::string> {
                        return std::unexpected("bad constant");
                      };
                    },
                    "failed to create the built-in configuration: bad constant\n", false, 0, 0},
        FailureCase{"BackendCannotStart",
                    [](Harness& h, StartupOptions& o) {
                      o.make_backend = [&h]() -> BackendResult {
                        // This function replaces the default one, so it has to do the counting
                        // itself. h.backend stays null in this case.
                        ++h.backends_made;
                        return std::unexpected("cannot open display");
                      };
                    },
                    "error while running application: cannot open display\n", false, 1, 0},
        FailureCase{"BridgeKeyCannotBeDrawn",
                    [](Harness& h, StartupOptions&) {
                      // The key is drawn after the backend has been made, which is why one backend
                      // is expected here and no hook call.
                      h.os.random_error = platform::OsError{5, "Input/output error"};
                    },
                    "error while running application: failed to draw the bridge key: "
                    "Input/output error\n",
                    false, 1, 0},
        FailureCase{"WindowCannotBeCreated",
                    [](Harness& h, StartupOptions& o) {
                      // `make` holds a copy of the default taken before the assignment. Calling
                      // o.make_backend from inside would reach this same lambda and never end.
                      o.make_backend = [&h, make = o.make_backend]() -> BackendResult {
                        auto made = make();
                        // Valid only after make(), which sets h.backend.
                        h.backend->fail_window_creation("the web view runtime is missing");
                        return made;
                      };
                    },
                    "Failed to setup app: the web view runtime is missing\n", false, 1, 0},
        FailureCase{"SetupHookFails",
                    [](Harness& h, StartupOptions& o) {
                      // No closing is scheduled here, because the failing hook ends the run before
                      // there is a loop to stop.
                      o.setup = [&h](shell::App&) -> HookResult {
                        ++h.hook_calls;
                        return std::unexpected("failed to initialize plugin `updater`: bad");
                      };
                    },
                    "Failed to setup app: error encountered during setup hook: failed to "
                    "initialize plugin `updater`: bad\n",
                    false, 1, 1}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- normal runs ----

TEST(StartupRun, PreferenceFirstThenConfigurationOnAThreadOfItsOwn) {
  Harness h;
  fakes::write_settings(h.roaming.path(), R"({"disableGpuAcceleration":true})");
  auto options = h.options();
  const pthread_t main_thread = pthread_self();
  bool own_thread = false;
  std::size_t stack = 0;
  std::optional<std::string> variable_at_assembly, variable_at_backend;
  // Called on the configuration thread. It writes to locals of the test by reference, and these
  // are read only after run_program has returned.
  options.assemble = [&](shell::AssetTable assets) {
    // pthread_equal gives 0 for two different threads.
    own_thread = pthread_equal(pthread_self(), main_thread) == 0;
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    // The limits span the whole reserved stack, not just the part in use, so the difference is the
    // size asked for at creation.
    GetCurrentThreadStackLimits(&low, &high);
    stack = high - low;
#else
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      // A successful pthread_getattr_np may have allocated memory for the attributes, which has to
      // be released.
      pthread_attr_destroy(&attributes);
    }
#endif
    // Read at this moment, not after the run, to prove that the variable was already set when the
    // configuration was built.
    variable_at_assembly = h.os.get_env(kBrowserArgsVariable);
    // The real configuration is returned, so the rest of the run goes on as usual.
    return config::assemble(std::move(assets));
  };
  options.make_backend = [&h, &variable_at_backend,
                          make = options.make_backend]() -> BackendResult {
    variable_at_backend = h.os.get_env(kBrowserArgsVariable);
    return make();
  };
  const auto outcome = h.run(std::move(options));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(own_thread);
  // 8 << 20 is 8388608 bytes, and the size has to match exactly.
  EXPECT_EQ(stack, std::size_t{8} << 20);
  EXPECT_EQ(variable_at_assembly, "--disable-gpu");
  EXPECT_EQ(variable_at_backend, "--disable-gpu");
  EXPECT_EQ(h.os.set_env_calls, 1);
  EXPECT_EQ(h.hook_calls, 1);
}

// What the real setup hook does with the window `main`, for a few window layouts.
struct NavigationCase {
  // A null change_config or before_hook means that the step is skipped. An empty `navigations`
  // means that the hook must leave every page where it is.
  const char* name;
  std::function<void(shell::AppContext&)> change_config;
  std::function<void(shell::HeadlessBackend&, shell::App&)> before_hook;
  std::vector<std::string> navigations;
};
void PrintTo(const NavigationCase& c, std::ostream* os) {
  *os << c.name;
}

class StartupNavigation : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(StartupNavigation, SetupHookTakesMainToTheWebApplication) {
  const auto& c = GetParam();
  Harness h;
  auto options = h.options();
  options.assemble = [&c](shell::AssetTable assets) {
    auto context = config::assemble(std::move(assets));
    // A failed assembly is passed on untouched, so it shows up as a fatal start-up error and not
    // as a bad access here.
    if (context && c.change_config) c.change_config(*context);
    return context;
  };
  std::optional<std::string> first_page;
  std::vector<std::string> navigations;
  options.setup = [&](shell::App& app) -> HookResult {
    ++h.hook_calls;
    // Read before setup_app runs, since navigating changes the page's address.
    if (auto page = h.backend->page("main")) first_page = page->url;
    if (c.before_hook) c.before_hook(*h.backend, app);
    auto done = setup_app(app);
    // Taken inside the hook because the backend is gone once run_program has returned.
    navigations = h.backend->navigations();
    // This hook stands in for the default one, so it has to schedule the closing itself or the
    // loop would go on waiting.
    h.close_all_soon(app);
    return done;
  };
  const auto outcome = h.run(std::move(options));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(h.hook_calls, 1);
  EXPECT_EQ(navigations, c.navigations);
  // Cases without a navigation may have no page `main` at all, as in MainNotCreated, so the first
  // page is not compared there.
  if (!c.navigations.empty()) {
    EXPECT_EQ(first_page, kPlaceholderUrl);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupNavigation,
    ::testing::Values(
        NavigationCase{"MainWindow", nullptr, nullptr, {kWebApp}},
        NavigationCase{"NoMainWindow",
                       [](shell::AppContext& c) { c.config.windows.at(0).label = "other"; },
                       nullptr,
                       {}},
        NavigationCase{"MainNotCreated",
                       [](shell::AppContext& c) { c.config.windows.at(0).create = false; },
                       nullptr,
                       {}},
        NavigationCase{"MainWindowHoldsAnotherWebView",
                       nullptr,
                       [](shell::HeadlessBackend& backend, shell::App& app) {
                         // This puts a second web view into the window `main`. That window then no
                         // longer holds a single web view, and the hook navigates nothing.
                         backend.open_page(app, "side", "main", "https://example.com/");
                       },
                       {}},
        NavigationCase{"AnotherWindowBeside",
                       nullptr,
                       [](shell::HeadlessBackend& backend, shell::App& app) {
                         // Here `side` gets a window of its own, so `main` still holds one web
                         // view and is navigated as usual.
                         backend.open_page(app, "side", "side", "https://example.com/");
                       },
                       {kWebApp}}),
    [](const ::testing::TestParamInfo<NavigationCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(StartupRun, BadOriginIsAFatalFault) {
  // The threadsafe style starts the test program afresh for the child instead of only forking,
  // which matters when other threads may exist. The child runs this test from its beginning up to
  // the EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Harness h;
  auto context = config::assemble(config::embedded_assets());
  ASSERT_TRUE(context.has_value()) << context.error();
  auto app =
      shell::Builder().build(std::move(*context), std::make_unique<shell::HeadlessBackend>());
  ASSERT_TRUE(app.has_value()) << app.error();
  // A bad address does not come back as an error: the process ends with 101, the same status as a
  // fatal start-up failure. The parentheses are escaped because the text is a regular expression,
  // and what follows the colon is left open.
  EXPECT_EXIT(navigate_main(**app, "not a url"), ::testing::ExitedWithCode(101),
              "called `Result::unwrap\\(\\)` on an `Err` value: ");
}

}  // namespace
}  // namespace dovra::app
