// The "menu" service through the bridge from the placeholder page: building and changing the
// model, its refusals, the default menu, and the menus that reach the (headless) backend.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/menu.hpp"
#include "tests/shell/test_app.hpp"

namespace dovra::shell {
namespace {

using testing::make_app;
using testing::outcome;
using testing::TestApp;

// Calls a menu command from the placeholder page; the answer must be a success.
json::Value menu(const TestApp& app, std::string command, json::Value args) {
  auto reply = app.call("main", "plugin:menu|" + command, std::move(args));
  EXPECT_TRUE(reply && reply->ok) << command << ": " << outcome(reply);
  return reply && reply->ok ? reply->value : json::Value();
}

std::uint32_t rid_of(const json::Value& ref) {
  return ref.is_object() && ref.contains("rid") ? ref["rid"].get<std::uint32_t>() : 0;
}

// The texts of a menu's items (a separator's is empty).
std::vector<std::string> texts(const TestApp& app, std::uint32_t rid) {
  std::vector<std::string> out;
  for (const auto& item : menu(app, "items", {{"rid", rid}})) {
    out.push_back(menu(app, "text", {{"rid", item["rid"]}}).get<std::string>());
  }
  return out;
}

TEST(ShellMenu, BuildAndChangeTheModel) {
  auto app = make_app();
  // A menu with items given inline; ids not given are the resource ids.
  const auto bar = menu(app, "new",
                        {{"kind", "Menu"},
                         {"items",
                          {{{"kind", "Submenu"},
                            {"id", "file"},
                            {"text", "File"},
                            {"items",
                             {{{"kind", "MenuItem"}, {"id", "open"}, {"text", "Open"}},
                              {{"kind", "Predefined"}, {"item", "Separator"}},
                              {{"kind", "Check"}, {"id", "wrap"}, {"text", "Wrap"}}}}}}}});
  ASSERT_EQ(bar["kind"], "Menu");
  EXPECT_EQ(bar["id"], std::to_string(rid_of(bar)));
  const auto items = menu(app, "items", {{"rid", rid_of(bar)}});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["kind"], "Submenu");
  EXPECT_EQ(items[0]["id"], "file");
  const std::uint32_t file = rid_of(items[0]);
  EXPECT_EQ(texts(app, file), (std::vector<std::string>{"Open", "", "Wrap"}));

  // get finds items at any depth by id; an unknown id gives null.
  const auto wrap = menu(app, "get", {{"rid", rid_of(bar)}, {"id", "wrap"}});
  EXPECT_EQ(wrap["kind"], "Check");
  EXPECT_EQ(menu(app, "get", {{"rid", rid_of(bar)}, {"id", "nothing"}}), nullptr);

  // Items made on their own, then appended, prepended and inserted.
  const auto save =
      menu(app, "new", {{"kind", "MenuItem"}, {"text", "Save"}, {"accelerator", "CmdOrCtrl+S"}});
  const auto quit = menu(app, "new", {{"kind", "Predefined"}, {"item", "Quit"}});
  const auto top = menu(app, "new", {{"kind", "MenuItem"}, {"text", "Top"}, {"enabled", false}});
  menu(app, "append", {{"rid", file}, {"items", {rid_of(save), rid_of(quit)}}});
  menu(app, "prepend", {{"rid", file}, {"items", {rid_of(top)}}});
  menu(app, "insert",
       {{"rid", file}, {"position", 2}, {"items", {{{"kind", "MenuItem"}, {"text", "Recent"}}}}});
  auto now = texts(app, file);
  ASSERT_EQ(now.size(), 7u);
  EXPECT_EQ(now[0], "Top");
  EXPECT_EQ(now[1], "Open");
  EXPECT_EQ(now[2], "Recent");
  EXPECT_EQ(now[5], "Save");
  EXPECT_EQ(now[6], "Quit");  // a predefined item's default text

  // remove by id of the item, remove_at by position (out of range gives null).
  menu(app, "remove", {{"rid", file}, {"item", rid_of(top)}});
  EXPECT_EQ(menu(app, "remove_at", {{"rid", file}, {"position", 1}})["kind"], "MenuItem");
  EXPECT_EQ(menu(app, "remove_at", {{"rid", file}, {"position", 99}}), nullptr);
  EXPECT_EQ(texts(app, file).front(), "Open");
  EXPECT_EQ(texts(app, file).size(), 5u);

  // Properties.
  struct Property {
    std::uint32_t rid;
    std::string read, write, key;
    json::Value before, after;
  };
  const std::vector<Property> properties = {
      {rid_of(save), "text", "set_text", "text", "Save", "Save As"},
      {file, "text", "set_text", "text", "File", "Document"},
      {rid_of(top), "is_enabled", "set_enabled", "enabled", false, true},
      {rid_of(save), "is_enabled", "set_enabled", "enabled", true, false},
      {rid_of(wrap), "is_checked", "set_checked", "checked", false, true},
      {rid_of(quit), "text", "set_text", "text", "Quit", "Exit"},
  };
  for (const auto& p : properties) {
    SCOPED_TRACE(p.write);
    EXPECT_EQ(menu(app, p.read, {{"rid", p.rid}}), p.before);
    EXPECT_EQ(menu(app, p.write, {{"rid", p.rid}, {p.key, p.after}}), nullptr);
    EXPECT_EQ(menu(app, p.read, {{"rid", p.rid}}), p.after);
  }
  EXPECT_EQ(menu(app, "set_accelerator", {{"rid", rid_of(save)}, {"accelerator", "Shift+F5"}}),
            nullptr);
  EXPECT_EQ(menu(app, "set_accelerator", {{"rid", rid_of(save)}, {"accelerator", nullptr}}),
            nullptr);

  // Icon items take an image of the same page.
  const auto image =
      app.call("main", "plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(image && image->ok) << outcome(image);
  const auto icon = menu(app, "new", {{"kind", "Icon"}, {"text", "Pic"}, {"icon", image->value}});
  EXPECT_EQ(menu(app, "set_icon", {{"rid", rid_of(icon)}, {"icon", nullptr}}), nullptr);
  EXPECT_EQ(menu(app, "set_icon", {{"rid", rid_of(icon)}, {"icon", image->value}}), nullptr);

  // A resource of the model closes like any other.
  EXPECT_EQ(outcome(app.call("main", "plugin:resources|close", {{"rid", rid_of(icon)}})),
            "ok: null");
  EXPECT_EQ(outcome(app.call("main", "plugin:menu|text", {{"rid", rid_of(icon)}})),
            fmt::format("error: The resource id {} is invalid.", rid_of(icon)));
}

TEST(ShellMenu, Refusals) {
  auto app = make_app();
  const auto bar = rid_of(menu(app, "new", {{"kind", "Menu"}}));
  const auto sub = rid_of(menu(app, "new", {{"kind", "Submenu"}, {"text", "Sub"}}));
  const auto inner = rid_of(menu(app, "new", {{"kind", "Submenu"}, {"text", "Inner"}}));
  menu(app, "append", {{"rid", sub}, {"items", {inner}}});
  const auto item = rid_of(menu(app, "new", {{"kind", "MenuItem"}, {"text", "Item"}}));
  const auto other = rid_of(menu(app, "new", {{"kind", "MenuItem"}, {"text", "Other"}}));
  const auto image =
      app.call("main", "plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(image && image->ok) << outcome(image);
  const auto image_rid = image->value.get<std::uint32_t>();

  struct Case {
    std::string command;
    json::Value args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Kinds and their options.
      {"new", json::Value::object(), "invalid args `kind` for command `new`: missing required key"},
      {"new",
       {{"kind", "Tray"}},
       "invalid args `kind` for command `new`: unknown menu kind `Tray`, expected Menu, Submenu, "
       "MenuItem, Check, Icon or Predefined"},
      {"new",
       {{"kind", "Predefined"}},
       "invalid args `item` for command `new`: missing required key"},
      {"new",
       {{"kind", "Predefined"}, {"item", "Print"}},
       "invalid args `item` for command `new`: unknown predefined item `Print`"},
      {"new",
       {{"kind", "MenuItem"}, {"text", 5}},
       "invalid args `text` for command `new`: invalid type: integer `5`, expected a string"},
      {"new",
       {{"kind", "Icon"}, {"icon", item}},
       fmt::format("The resource id {} is invalid.", item)},
      {"new",
       {{"kind", "Menu"}, {"items", "x"}},
       "invalid args `items` for command `new`: invalid type: string \"x\", expected a sequence "
       "of items"},
      {"new",
       {{"kind", "Menu"}, {"items", {true}}},
       "invalid args `items` for command `new`: invalid type: boolean `true`, expected a resource "
       "id or an item object"},
      {"new",
       {{"kind", "Menu"}, {"items", {image_rid}}},
       fmt::format("The resource id {} is invalid.", image_rid)},
      {"new",
       {{"kind", "Menu"}, {"items", {{{"kind", "Check"}, {"checked", "yes"}}}}},
       "invalid args `checked` for command `new`: invalid type: string \"yes\", expected a "
       "boolean"},
      // Accelerators.
      {"new",
       {{"kind", "MenuItem"}, {"accelerator", "Ctrl+Shift"}},
       "invalid args `accelerator` for command `new`: invalid accelerator `Ctrl+Shift`: unknown "
       "key `Shift`"},
      {"set_accelerator",
       {{"rid", item}, {"accelerator", "Hyper+A"}},
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator `Hyper+A`: "
       "unknown modifier `Hyper`"},
      {"set_accelerator",
       {{"rid", item}, {"accelerator", "Ctrl++"}},
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator `Ctrl++`: "
       "an empty part (write `Plus` for the + key)"},
      {"set_accelerator",
       {{"rid", item}, {"accelerator", "Ctrl+F25"}},
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator "
       "`Ctrl+F25`: unknown key `F25`"},
      // A number past any integer is an unknown key too, not an exception through the bridge.
      {"new",
       {{"kind", "MenuItem"}, {"accelerator", "F99999999999"}},
       "invalid args `accelerator` for command `new`: invalid accelerator `F99999999999`: "
       "unknown key `F99999999999`"},
      {"set_accelerator",
       {{"rid", item}, {"accelerator", ""}},
       "invalid args `accelerator` for command `set_accelerator`: invalid accelerator ``: no key "
       "(write `Plus` for the + key)"},
      // Structure.
      {"append",
       {{"rid", bar}, {"items", {bar}}},
       fmt::format("a Menu (resource {}) cannot be an item of another menu; use a Submenu", bar)},
      {"append", {{"rid", sub}, {"items", {sub}}}, "a menu cannot contain itself"},
      {"append", {{"rid", inner}, {"items", {sub}}}, "a menu cannot contain itself"},
      {"insert",
       {{"rid", sub}, {"position", 5}, {"items", {item}}},
       "position 5 is out of range: the menu has 1 items"},
      {"remove",
       {{"rid", sub}, {"item", other}},
       fmt::format("the item {} is not in the menu {}", other, sub)},
      {"append",
       {{"rid", item}, {"items", {other}}},
       fmt::format("`append` does not apply to a MenuItem (resource {})", item)},
      // Commands for other kinds.
      {"text", {{"rid", bar}}, fmt::format("`text` does not apply to a Menu (resource {})", bar)},
      {"is_checked",
       {{"rid", item}},
       fmt::format("`is_checked` does not apply to a MenuItem (resource {})", item)},
      {"set_icon",
       {{"rid", item}, {"icon", image_rid}},
       fmt::format("`set_icon` does not apply to a MenuItem (resource {})", item)},
      {"set_accelerator",
       {{"rid", sub}, {"accelerator", "A"}},
       fmt::format("`set_accelerator` does not apply to a Submenu (resource {})", sub)},
      {"set_as_window_menu",
       {{"rid", sub}},
       fmt::format("`set_as_window_menu` does not apply to a Submenu (resource {})", sub)},
      {"popup",
       {{"rid", item}},
       fmt::format("`popup` does not apply to a MenuItem (resource {})", item)},
      // Ids that name no menu node.
      {"text", {{"rid", image_rid}}, fmt::format("The resource id {} is invalid.", image_rid)},
      {"items", {{"rid", 4000000000u}}, "The resource id 4000000000 is invalid."},
      {"set_text",
       {{"rid", item}},
       "invalid args `text` for command `set_text`: missing required key"},
      // Where menus are shown.
      {"set_as_window_menu", {{"rid", bar}, {"window", "nowhere"}}, "window not found"},
      {"popup", {{"rid", bar}, {"window", "nowhere"}}, "window not found"},
      {"popup",
       {{"rid", bar}, {"at", {{"x", 1e300}, {"y", 0}}}},
       "invalid args `at` for command `popup`: the position is out of range"},
      {"popup",
       {{"rid", bar}, {"at", {{"x", 0}, {"y", -2e6}}}},
       "invalid args `at` for command `popup`: the position is out of range"},
      {"popup",
       {{"rid", bar}, {"at", {1, 2}}},
       "invalid args `at` for command `popup`: expected an object {x, y}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(outcome(app.call("main", "plugin:menu|" + c.command, c.args)),
              "error: " + c.expected);
  }
}

// No item of a menu is ever deeper than kMaxMenuDepth below its top menu, however the menu is
// built: top down one level at a time, bottom up, inline, or into a submenu held in two places.
TEST(ShellMenu, NestingHasALimit) {
  auto app = make_app();
  const auto refused = [](std::string_view command) {
    return fmt::format(
        "error: invalid args `items` for command `{}`: menus nest more than {} levels deep",
        command, kMaxMenuDepth);
  };
  const auto submenu = [&](std::string text) {
    return rid_of(menu(app, "new", {{"kind", "Submenu"}, {"text", std::move(text)}}));
  };
  // A chain of submenus built top down, each appended into the deepest one.
  const auto top = rid_of(menu(app, "new", {{"kind", "Menu"}}));
  std::vector<std::uint32_t> chain{top};
  for (int level = 1; level <= kMaxMenuDepth; ++level) {
    const auto next = submenu(std::to_string(level));
    menu(app, "append", {{"rid", chain.back()}, {"items", {next}}});
    chain.push_back(next);
  }
  const auto one_more = submenu("too deep");
  for (const auto& [command, args] : {
           std::pair{"append", json::Value{{"rid", chain.back()}, {"items", {one_more}}}},
           std::pair{"prepend", json::Value{{"rid", chain.back()}, {"items", {one_more}}}},
           std::pair{"insert",
                     json::Value{{"rid", chain.back()}, {"items", {one_more}}, {"position", 0}}},
           std::pair{"append", json::Value{{"rid", chain.back()},
                                           {"items", {{{"kind", "MenuItem"}, {"text", "x"}}}}}},
       }) {
    EXPECT_EQ(outcome(app.call("main", std::string("plugin:menu|") + command, args)),
              refused(command))
        << args.dump();
  }
  EXPECT_EQ(menu(app, "items", {{"rid", chain.back()}}), json::Value::array());
  // What was accepted is shown: an item at every level from 1 to 16.
  EXPECT_EQ(menu(app, "set_as_window_menu", {{"rid", top}}), nullptr);
  auto shown = app.backend->window_menu("main");
  ASSERT_TRUE(shown);
  int levels = 0;
  for (const auto* level = &*shown; !level->empty(); level = &level->front().items) ++levels;
  EXPECT_EQ(levels, kMaxMenuDepth);

  // The same chain built bottom up: the last step, into the menu, is refused.
  const auto bottom_up = rid_of(menu(app, "new", {{"kind", "Menu"}}));
  auto lowest = submenu("0");
  menu(app, "append", {{"rid", lowest}, {"items", {{{"kind", "MenuItem"}, {"text", "leaf"}}}}});
  for (int level = 1; level < kMaxMenuDepth; ++level) {
    const auto above = submenu(std::to_string(level));
    menu(app, "append", {{"rid", above}, {"items", {lowest}}});
    lowest = above;
  }
  EXPECT_EQ(
      outcome(app.call("main", "plugin:menu|append", {{"rid", bottom_up}, {"items", {lowest}}})),
      refused("append"));
  // ... and so is a new menu that names it among its inline items.
  EXPECT_EQ(outcome(app.call(
                "main", "plugin:menu|new",
                {{"kind", "Menu"}, {"items", {{{"kind", "Submenu"}, {"items", {lowest}}}}}})),
            refused("new"));

  // A submenu held at levels 1 and 16: what goes into it counts from the deeper place.
  const auto shared = submenu("shared");
  menu(app, "append", {{"rid", top}, {"items", {shared}}});
  menu(app, "append", {{"rid", chain[kMaxMenuDepth - 1]}, {"items", {shared}}});
  EXPECT_EQ(
      outcome(app.call("main", "plugin:menu|append", {{"rid", shared}, {"items", {one_more}}})),
      refused("append"));
  // Taken out of the deep place, it has room for one level again.
  menu(app, "remove", {{"rid", chain[kMaxMenuDepth - 1]}, {"item", shared}});
  menu(app, "append", {{"rid", shared}, {"items", {one_more}}});

  // Inline items as deep are refused when the menu is made.
  json::Value nested = {{"kind", "MenuItem"}, {"text", "leaf"}};
  for (int i = 0; i < kMaxMenuDepth + 1; ++i) nested = {{"kind", "Submenu"}, {"items", {nested}}};
  EXPECT_EQ(outcome(app.call("main", "plugin:menu|new", nested)), refused("new"));
}

// A menu tree is freed without one destructor running inside another: a chain of submenus far
// deeper than pages may build (and than the stack would hold, one frame per level) goes in one
// step.
TEST(ShellMenu, DeepTreeFreedWithoutRecursion) {
  auto top = std::make_shared<MenuNode>();
  top->kind = MenuKind::kMenu;
  MenuNode* deepest = top.get();
  for (int level = 0; level < 400'000; ++level) {
    auto next = std::make_shared<MenuNode>();
    next->kind = MenuKind::kSubmenu;
    deepest->items.push_back(next);
    deepest = next.get();
  }
  // A node that is still held elsewhere keeps its items.
  auto kept = top->items.front()->items.front();
  top.reset();
  ASSERT_EQ(kept.use_count(), 1);
  EXPECT_EQ(kept->items.size(), 1u);
  kept.reset();
}

TEST(ShellMenu, DefaultMenu) {
  auto app = make_app();
  const auto bar = menu(app, "create_default", json::Value::object());
  ASSERT_EQ(bar["kind"], "Menu");
  const auto rid = rid_of(bar);
  EXPECT_EQ(texts(app, rid), (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  const auto submenus = menu(app, "items", {{"rid", rid}});
  std::vector<std::string> edit;
  for (const auto& item : menu(app, "items", {{"rid", submenus[1]["rid"]}})) {
    edit.push_back(menu(app, "text", {{"rid", item["rid"]}}).get<std::string>());
  }
  EXPECT_EQ(edit, (std::vector<std::string>{"Undo", "Redo", "", "Cut", "Copy", "Paste", "",
                                            "Select All"}));
  const auto help = menu(app, "items", {{"rid", submenus[4]["rid"]}});
  ASSERT_EQ(help.size(), 1u);
  EXPECT_EQ(menu(app, "text", {{"rid", help[0]["rid"]}}), "About " + app->package().name);
}

TEST(ShellMenu, ShownMenusReachTheBackend) {
  auto app = make_app();
  const auto bar = rid_of(menu(
      app, "new",
      {{"kind", "Menu"},
       {"items",
        {{{"kind", "Submenu"},
          {"text", "File"},
          {"items",
           {{{"kind", "MenuItem"}, {"id", "open"}, {"text", "Open"}, {"accelerator", "ctrl+o"}},
            {{"kind", "Check"}, {"id", "wrap"}, {"text", "Wrap"}},
            {{"kind", "Predefined"}, {"item", "Quit"}}}}}}}}));
  EXPECT_FALSE(app.backend->window_menu("main"));
  EXPECT_EQ(menu(app, "set_as_window_menu", {{"rid", bar}}), nullptr);
  auto shown = app.backend->window_menu("main");
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->size(), 1u);
  const auto& file = (*shown)[0];
  EXPECT_EQ(file.kind, MenuEntry::Kind::kSubmenu);
  EXPECT_EQ(file.text, "File");
  ASSERT_EQ(file.items.size(), 3u);
  EXPECT_EQ(file.items[0].id, "open");
  ASSERT_TRUE(file.items[0].accelerator);
  EXPECT_TRUE(file.items[0].accelerator->control);
  EXPECT_EQ(file.items[0].accelerator->key, "O");
  EXPECT_EQ(file.items[1].kind, MenuEntry::Kind::kCheck);
  EXPECT_EQ(file.items[2].kind, MenuEntry::Kind::kPredefined);
  EXPECT_EQ(file.items[2].predefined, "Quit");
  EXPECT_FALSE(file.items[2].activate);  // the shell does what a predefined item does

  // A change of a shown menu shows it again.
  const auto wrap = rid_of(menu(app, "get", {{"rid", bar}, {"id", "wrap"}}));
  menu(app, "set_text", {{"rid", wrap}, {"text", "Word wrap"}});
  EXPECT_EQ(app.backend->window_menu("main")->at(0).items[1].text, "Word wrap");

  // Picking items: the page hears "menu-event" with the id; a check item flips in the model.
  auto listened =
      app.call("main", "plugin:event|listen", {{"event", "menu-event"}, {"handler", 3}});
  ASSERT_TRUE(listened && listened->ok) << outcome(listened);
  shown = app.backend->window_menu("main");
  shown->at(0).items[1].activate();
  shown->at(0).items[0].activate();
  app.backend->pump();
  std::vector<json::Value> payloads;
  const auto page = app.backend->page("main");
  ASSERT_TRUE(page);
  for (const auto& message : page->delivered) {
    if (message["event"] == "menu-event") payloads.push_back(message["payload"]);
  }
  EXPECT_EQ(payloads, (std::vector<json::Value>{"wrap", "open"}));
  EXPECT_EQ(menu(app, "is_checked", {{"rid", wrap}}), true);

  // A pop-up, at a position or at the pointer; a submenu pops up too.
  menu(app, "popup", {{"rid", bar}, {"at", {{"x", 10}, {"y", 20.5}}}});
  const auto file_rid = rid_of(menu(app, "items", {{"rid", bar}})[0]);
  menu(app, "popup", {{"rid", file_rid}, {"window", "main"}});
  const auto popups = app.backend->popups();
  ASSERT_EQ(popups.size(), 2u);
  EXPECT_EQ(popups[0].window_label, "main");
  ASSERT_TRUE(popups[0].at);
  EXPECT_EQ(popups[0].at->x, 10);
  EXPECT_EQ(popups[0].at->y, 20);
  EXPECT_EQ(popups[0].menu.size(), 1u);
  EXPECT_FALSE(popups[1].at);
  EXPECT_EQ(popups[1].menu.size(), 3u);

  // The application menus of another desktop system: null, and nothing is shown.
  const int changes = app.backend->window_menu_changes();
  for (const char* command :
       {"set_as_app_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
    EXPECT_EQ(menu(app, command, {{"rid", bar}}), nullptr) << command;
  }
  EXPECT_EQ(app.backend->window_menu_changes(), changes);
  EXPECT_EQ(app.backend->popups().size(), 2u);
}

}  // namespace
}  // namespace dovra::shell
