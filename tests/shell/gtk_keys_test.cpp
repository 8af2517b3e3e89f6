// The named keys of accelerators as the GTK backend resolves them: each keysym name of the shared
// table names the GDK key meant.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "shell/accelerator.hpp"

namespace dovra::shell {
namespace {

TEST(GtkAcceleratorKeys, EveryNamedKeyResolves) {
  const std::pair<std::string_view, guint> expected[] = {
      {"Space", GDK_KEY_space},    {"Enter", GDK_KEY_Return},        {"Tab", GDK_KEY_Tab},
      {"Escape", GDK_KEY_Escape},  {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete},
      {"Insert", GDK_KEY_Insert},  {"Home", GDK_KEY_Home},           {"End", GDK_KEY_End},
      {"PageUp", GDK_KEY_Page_Up}, {"PageDown", GDK_KEY_Page_Down},  {"Up", GDK_KEY_Up},
      {"Down", GDK_KEY_Down},      {"Left", GDK_KEY_Left},           {"Right", GDK_KEY_Right},
      {"Plus", GDK_KEY_plus},      {"Minus", GDK_KEY_minus},
  };
  ASSERT_EQ(std::size(expected), std::size(kNamedKeys));
  for (const auto& [name, keyval] : expected) {
    SCOPED_TRACE(name);
    const NamedKey* named = find_named_key(name);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(gdk_keyval_from_name(std::string(named->keysym).c_str()), keyval);
  }
}

}  // namespace
}  // namespace dovra::shell
