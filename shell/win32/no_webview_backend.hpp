// The Windows window backend as far as this build has one. The web view of the Windows program
// is the WebView2 runtime, whose binding is not part of this build; until it is, creating a
// window fails with a text that says so, which ends start-up the way a missing runtime would.
#pragma once

#include <memory>

#include "shell/backend.hpp"

namespace dovra::shell {

std::unique_ptr<Backend> make_no_webview_backend();

}  // namespace dovra::shell
