// Splitting a Windows command line into arguments.
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovra::platform {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

TEST(SplitCommandLine, FollowsTheRuntimeRules) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"  a\tb  ", {"a", "b"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"("")", {""}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"("a b)", {"a b"}},
      // Backslashes not before a quote are literal.
      {R"(a\b c\\d)", {R"(a\b)", R"(c\\d)"}},
      {R"(a\ b\\)", {R"(a\)", R"(b\\)"}},
      {R"("C:\Program Files\Dovra\")", {R"(C:\Program Files\Dovra")"}},
      {R"("C:\Program Files\Dovra\\")", {R"(C:\Program Files\Dovra\)"}},
      // 2n+1 backslashes before a quote: n backslashes and a literal quote.
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("\"")", {R"(")"}},
      // 2n backslashes before a quote: n backslashes, and the quote groups.
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\\"b c")", {R"(a\\b c)"}},
      // Two quotes inside a quoted run: one literal quote, still quoted.
      {R"("a""b c")", {R"(a"b c)"}},
      {R"(""")", {R"(")"}},
      {R"(a""b)", {"ab"}},
      {R"("say ""hi"" now")", {R"(say "hi" now)"}},
      // Anything else is plain text, UTF-8 included.
      {"/P /R -x=1 \xc3\xa9t\xc3\xa9", {"/P", "/R", "-x=1", "\xc3\xa9t\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.line), c.args) << "line: " << c.line;
  }
}

}  // namespace
}  // namespace dovra::platform
