// The test programs' settings (dovra-test, dovra-test.exe), each from an environment variable:
//   DOVRA_TEST_WEB_APP_ORIGIN   the web application at another origin (a local server), and
//                               the update server with it
//   DOVRA_TEST_SCRIPT           a script run in the first page (shell::TestHooks::script)
//   DOVRA_TEST_HOLD_NAVIGATION  navigation held on the first page (any value)
//   DOVRA_TEST_GRANT            commands granted to local pages in `main` besides the built-in
//                               ones, a comma-separated list, for tests of commands the built-in
//                               permission set keeps from pages
// Never linked by the shipped program.
#pragma once

#include "shell/test_hooks.hpp"
#include "src/lib/startup.hpp"

namespace dovra::app {

// Sets the options' setup hook (another origin) and configuration (grants), and gives the hooks
// for the window backend.
shell::TestHooks apply_test_settings(StartupOptions& options);

}  // namespace dovra::app
