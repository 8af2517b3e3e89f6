// The WebKitGTK backend of the test program (dovra-test): the backend with the hooks of
// shell/test_hooks.hpp. Only the test program links them (dovra_shell_gtk_test_hooks).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/test_hooks.hpp"

namespace dovra::shell {

// make_gtk_backend with the hooks.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_test_backend(GtkOptions options,
                                                                           TestHooks hooks);

}  // namespace dovra::shell
