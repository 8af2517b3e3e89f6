// The setup hook: registers the host services in their fixed order and takes the window `main`
// from the placeholder page to the web application.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace dovra::app {

std::expected<void, std::string> setup_app(shell::App& app);
// The same, taking `main` to the given origin (test builds point it at a local server).
std::expected<void, std::string> setup_app(shell::App& app, std::string_view origin);

// The navigation step alone, against a given origin: finds `main` and navigates it when every
// web view of its window carries the window's own label. A navigation failure is ignored.
void navigate_main(shell::App& app, std::string_view origin);

// Ends the process after a fault of the program itself: the message, then status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace dovra::app
