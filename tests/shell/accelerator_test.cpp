// Reading accelerator texts: modifiers and their other names, keys in any case and their other
// names, each read to the canonical form the backends get.
#include "shell/accelerator.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace dovra::shell {
namespace {

TEST(ShellAccelerator, ReadsToTheCanonicalForm) {
  struct Case {
    std::string text;
    bool control, shift, alt, super;
    std::string key;
  };
  const Case cases[] = {
      {"CmdOrCtrl+S", true, false, false, false, "S"},
      {"commandorcontrol+shift+s", true, true, false, false, "S"},
      {"Option+Meta+5", false, false, true, true, "5"},
      {"Control+Alt+Super+Shift+f12", true, true, true, true, "F12"},
      {"ctrl+RETURN", true, false, false, false, "Enter"},
      {"Esc", false, false, false, false, "Escape"},
      {"Cmd+pagedown", false, false, false, true, "PageDown"},
      {"Shift+PLUS", false, true, false, false, "Plus"},
      {"Alt+a", false, false, true, false, "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_accelerator(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->control, c.control);
    EXPECT_EQ(read->shift, c.shift);
    EXPECT_EQ(read->alt, c.alt);
    EXPECT_EQ(read->super, c.super);
    EXPECT_EQ(read->key, c.key);
  }
  // Every named key reads back to its own name, whatever the case it is written in.
  for (const auto& named : kNamedKeys) {
    std::string upper(named.name);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& text : {std::string(named.name), upper}) {
      auto read = parse_accelerator("Ctrl+" + text);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->key, named.name);
      EXPECT_EQ(find_named_key(read->key), &named);
    }
  }
}

}  // namespace
}  // namespace dovra::shell
