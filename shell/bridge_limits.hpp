// The limits of the page bridge, shared by the host and the web-process extension (which is built
// without the program's libraries, so this header needs nothing).
#pragma once

#include <cstddef>

namespace dovra::shell {

// The longest request or answer, in bytes of its text (on the GTK backend: of the frame that
// carries it). A larger one is refused where it is made, and again where it arrives.
inline constexpr std::size_t kMaxBridgeMessage = std::size_t{64} << 20;

// Requests up to this length are read on the main thread as they arrive; longer ones are read on
// the async runtime, so that reading them never holds up the window.
inline constexpr std::size_t kMaxInlineRequest = std::size_t{64} << 10;

// What a page is told when a request or an answer is over the limit, or when the host cannot
// read a request that carried the right key (followed by ": " and the reason).
inline constexpr const char* kRequestTooLarge = "the request is too large for the page bridge";
inline constexpr const char* kAnswerTooLarge = "the answer is too large for the page bridge";
inline constexpr const char* kUnreadableRequest = "the request could not be read";

}  // namespace dovra::shell
