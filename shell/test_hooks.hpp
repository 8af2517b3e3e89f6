// The hooks of the test programs (dovra-test, dovra-test.exe) into their window backends: what
// the end-to-end tests and the benchmarks drive. Only the test programs link the backends' hooks
// (shell/gtk/test_hooks.cpp, shell/win32/test_hooks.cpp); the shipped program has none.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.hpp"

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

// Whether `uri` is `origin` itself or an address under it (a path or a query follows).
bool under_origin(std::string_view uri, std::string_view origin);

}  // namespace dovra::shell
