// The user's GPU preference: a settings file in the roaming application-data folder can turn
// GPU acceleration of the web view off, through an environment variable the web view reads.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace dovra::app {

inline constexpr std::string_view kBrowserArgsVariable = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
inline constexpr std::string_view kDisableGpuArgument = "--disable-gpu";

// roaming/dovra/desktop/config/dovra-settings.json; nothing when a known folder is missing.
std::optional<std::filesystem::path> settings_file(platform::Platform& os);

// Whether the file's content asks for GPU acceleration off; anything unreadable says no.
bool wants_gpu_disabled(std::string_view content);

// Reads the preference and sets the variable when it asks for it. Every problem with the file
// is silent; only a failure to set the variable is an error, with its start-up message.
std::expected<void, std::string> apply_gpu_preference(platform::Platform& os);

}  // namespace dovra::app
