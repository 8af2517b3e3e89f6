#include "platform/command_line.hpp"

namespace dovra::platform {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t size = line.size();
  while (true) {
    while (i < size && is_blank(line[i])) ++i;
    if (i >= size) break;

    std::string arg;
    bool quoted = false;
    while (i < size) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t count = 0;
        while (i < size && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < size && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // With an even count the quote is handled by the next round as a delimiter.
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < size && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      if (!quoted && is_blank(c)) break;
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace dovra::platform
