// Splitting a Windows command line into arguments the way the C runtime builds argv: the posix
// stand-in of shell-execute hands the parameters text to the started program this way, so that
// it sees the arguments a Windows program would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovra::platform {

// Splits the arguments part of a command line (everything after the program name):
// - spaces and tabs outside double quotes separate arguments;
// - a double quote starts or ends a quoted run and is not copied; inside a quoted run two double
//   quotes in a row give one literal double quote;
// - 2n backslashes before a double quote give n backslashes and the quote acts as above;
//   2n+1 backslashes before a double quote give n backslashes and a literal double quote;
// - backslashes not followed by a double quote are copied as they are.
// A quoted run makes an argument even when it is empty ("" gives one empty argument).
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace dovra::platform
