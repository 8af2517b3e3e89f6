// The WebView2 backend of the test program (dovra-test.exe): the backend with the hooks of
// shell/test_hooks.hpp. Only the test program links them (dovra_shell_win32_test_hooks).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/test_hooks.hpp"
#include "shell/win32/webview2_backend.hpp"

namespace dovra::shell {

// make_webview2_backend with the hooks.
std::expected<std::unique_ptr<Backend>, std::string> make_webview2_test_backend(
    WebView2Options options, TestHooks hooks);

}  // namespace dovra::shell
