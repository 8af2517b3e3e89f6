// Where the Linux program finds the bridge's web-process extension.
#pragma once

#include <filesystem>
#include <string_view>

namespace dovra::app {

// The extension folder for the program at `program`. dovra-webext/ beside the program comes
// first: the build tree keeps it there, and a folder beside the executable can only have been put
// there with it. Otherwise the program is taken as installed, <prefix>/<program_dir>/dovra, and
// the extension lies in <prefix>/<extension_dir> (an absolute `extension_dir` stands as it is).
// A program outside that layout gets the folder beside it, which then does not exist.
std::filesystem::path find_extension_dir(const std::filesystem::path& program,
                                         std::string_view program_dir,
                                         std::string_view extension_dir);

}  // namespace dovra::app
