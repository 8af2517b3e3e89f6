// Domain-to-ASCII on Windows, where ICU is not available: the system's IdnToAscii maps and
// Punycode-encodes each label.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovra::url::detail {

// The ASCII form of a UTF-8 domain that holds a non-ASCII code point or an "xn--" label.
// Labels are converted one at a time so that empty labels and the DNS length limits are no
// errors; ASCII labels (an "xn--" one included) are only lower-cased. Nothing when the input is
// ill-formed UTF-8 or the system refuses a label.
std::optional<std::string> system_domain_to_ascii(std::string_view domain);

}  // namespace dovra::url::detail
