// The WebKitGTK backend of the test program (dovra-test): the backend with hooks that tests
// drive. Only the test program links them (dovra_shell_gtk_test_hooks); the shipped program's
// backend has none.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/gtk_backend.hpp"

namespace dovra::shell {

struct TestHooks {
  // A script run in the first page once it has loaded; its (awaited) result is printed to stdout
  // as one line "DOVRA_TEST_RESULT <json>". The script gets the run's bridge key as `bridgeKey`.
  std::optional<std::string> script;
  // Do not navigate away from the first page. The host's navigations are skipped, and so are the
  // page's own navigations to `web_app_origin` (the placeholder page's fallback), which would
  // otherwise keep the page from being painted while they load.
  bool hold_navigation = false;
  std::string web_app_origin;
};

// make_gtk_backend with the hooks.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_test_backend(GtkOptions options,
                                                                           TestHooks hooks);

}  // namespace dovra::shell
