// The menu model: nodes held in the calling web view's resource table, the commands that build
// and change it, its snapshots for the backend, and what picking an item does.
#include "shell/menu.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <ranges>
#include <unordered_map>
#include <unordered_set>

#include "shell/accelerator.hpp"
#include "shell/app.hpp"
#include "shell/image.hpp"

namespace dovra::shell {

MenuNode::~MenuNode() {
  // Each node whose last owner is this walk hands its items to the walk before it goes, so no
  // destructor runs inside another's.
  std::vector<std::shared_ptr<MenuNode>> pending = std::move(items);
  while (!pending.empty()) {
    std::shared_ptr<MenuNode> node = std::move(pending.back());
    pending.pop_back();
    if (node.use_count() == 1) {
      for (auto& item : node->items) pending.push_back(std::move(item));
      node->items.clear();
    }
  }
}

namespace {

using Kind = MenuKind;
using Node = MenuNode;

constexpr std::pair<Kind, std::string_view> kKindNames[] = {
    {Kind::kMenu, "Menu"},   {Kind::kSubmenu, "Submenu"}, {Kind::kItem, "MenuItem"},
    {Kind::kCheck, "Check"}, {Kind::kIcon, "Icon"},       {Kind::kPredefined, "Predefined"},
};

std::string_view kind_name(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "?";
}

std::optional<Kind> kind_of(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

// The predefined items and their default texts. On this platform Hide, HideOthers, ShowAll,
// Services and BringAllToFront exist in the model but the window shell shows them as nothing.
constexpr std::pair<std::string_view, std::string_view> kPredefinedItems[] = {
    {"Separator", ""},
    {"Copy", "Copy"},
    {"Cut", "Cut"},
    {"Paste", "Paste"},
    {"SelectAll", "Select All"},
    {"Undo", "Undo"},
    {"Redo", "Redo"},
    {"Minimize", "Minimize"},
    {"Maximize", "Maximize"},
    {"Fullscreen", "Toggle Full Screen"},
    {"Hide", "Hide"},
    {"HideOthers", "Hide Others"},
    {"ShowAll", "Show All"},
    {"CloseWindow", "Close Window"},
    {"Quit", "Quit"},
    {"About", "About"},
    {"Services", "Services"},
    {"BringAllToFront", "Bring All to Front"},
};

json::Value ref(const Node& node) {
  return {{"rid", node.rid}, {"kind", kind_name(node.kind)}, {"id", node.id}};
}

// The one check of how deep menus nest: `depth` is a node's level below its top menu. Adding
// items keeps every node of the model within it (see add_items); the walks of the model
// (snapshots, look-up) stop here as well.
std::expected<void, std::string> within_nesting_limit(int depth) {
  if (depth > kMaxMenuDepth) {
    return std::unexpected(fmt::format("menus nest more than {} levels deep", kMaxMenuDepth));
  }
  return {};
}

// How many levels of items lie below `node` (0 for a node without items), counted up to
// kMaxMenuDepth + 1 at most. Nodes met in several places are measured once: `known` keeps what
// was measured, and may be shared by the measures of one change of the model.
int levels_below(const Node& node, std::unordered_map<const Node*, int>& known,
                 int budget = kMaxMenuDepth + 1) {
  if (node.items.empty() || budget == 0) return 0;
  if (auto it = known.find(&node); it != known.end()) return it->second;
  int levels = 0;
  for (const auto& item : node.items) {
    levels = std::max(levels, 1 + levels_below(*item, known, budget - 1));
    if (levels >= budget) break;
  }
  // A count cut short by the budget is not the node's own and is not kept.
  if (levels < budget) known.emplace(&node, levels);
  return levels;
}

// The longest way up from `node` through the menus that hold it (0 for a node no menu holds),
// counted up to kMaxMenuDepth + 1 at most: its deepest level below a top menu.
int levels_above(const Node& node) {
  std::vector<std::shared_ptr<Node>> level;
  for (const auto& holder : node.holders) {
    if (auto held = holder.lock()) level.push_back(std::move(held));
  }
  int levels = 0;
  while (!level.empty() && levels <= kMaxMenuDepth) {
    ++levels;
    std::unordered_set<const Node*> seen;
    std::vector<std::shared_ptr<Node>> next;
    for (const auto& at : level) {
      for (const auto& holder : at->holders) {
        auto held = holder.lock();
        if (held && seen.insert(held.get()).second) next.push_back(std::move(held));
      }
    }
    level = std::move(next);
  }
  return levels;
}

// Records that `holder` holds `item` once more. Entries of menus that are gone are dropped when
// the list would grow, so a node added many times costs no more per addition.
void add_holder(Node& item, const std::shared_ptr<Node>& holder) {
  if (item.holders.size() == item.holders.capacity()) {
    std::erase_if(item.holders, [](const auto& entry) { return entry.expired(); });
  }
  item.holders.push_back(holder);
}

// Records that `holder` holds `item` once less (the latest entry first: repeated items of one
// menu are next to each other at the end).
void remove_holder(Node& item, const Node& holder) {
  auto it = std::ranges::find_if(std::views::reverse(item.holders),
                                 [&](const auto& entry) { return entry.lock().get() == &holder; });
  if (it != std::views::reverse(item.holders).end()) item.holders.erase(std::next(it).base());
}

// Whether `target` is `node` or inside it. `walked` keeps the nodes found not to hold `target`,
// and may be shared by the looks for one target.
bool contains(const Node& node, const Node& target, std::unordered_set<const Node*>& walked) {
  if (&node == &target) return true;
  if (node.items.empty() || walked.contains(&node)) return false;
  const bool found = std::ranges::any_of(
      node.items, [&](const auto& item) { return contains(*item, target, walked); });
  if (!found) walked.insert(&node);
  return found;
}

class MenuService final : public ShellService {
 public:
  explicit MenuService(App& app);

 private:
  using NodePtr = std::shared_ptr<Node>;

  void command(std::string name, std::function<CommandResult(Call&)> handler) {
    // Menus are shown by the backend on the main thread; the model changes there too.
    add_command(
        std::move(name),
        [this, handler = std::move(handler)](Call& c) -> CommandResult {
          std::unique_lock lock(*mutex_);
          auto result = handler(c);
          lock.unlock();
          if (result && changes_.exchange(false)) refresh(app_);
          return result;
        },
        true);
  }

  static std::expected<NodePtr, std::string> node_arg(const Call& c, std::string_view name) {
    DOVRA_TRY(rid, arg<std::uint32_t>(c, name));
    return c.webview->resources().get<Node>(rid);
  }
  // The node under "rid" when it is one of the kinds the command applies to.
  static std::expected<NodePtr, std::string> target(const Call& c,
                                                    std::initializer_list<Kind> kinds) {
    DOVRA_TRY(node, node_arg(c, "rid"));
    if (std::ranges::find(kinds, node->kind) == kinds.end()) {
      return std::unexpected(fmt::format("`{}` does not apply to a {} (resource {})", c.command,
                                         kind_name(node->kind), node->rid));
    }
    return node;
  }

  // Any node but a top-level menu.
  static std::expected<NodePtr, std::string> any_item(const Call& c) {
    return target(c, {Kind::kSubmenu, Kind::kItem, Kind::kCheck, Kind::kIcon, Kind::kPredefined});
  }

  // A node from the call's arguments, at `depth` below its top menu (0 for a node of its own).
  std::expected<NodePtr, std::string> create(const Call& c, int depth) const;
  std::expected<std::vector<NodePtr>, std::string> resolve_items(const Call& c,
                                                                 const json::Value& items,
                                                                 const Node& container,
                                                                 int depth) const;
  static void enter(const Call& c, const NodePtr& node, int depth = 0);
  NodePtr create_default(const Call& c) const;
  std::expected<MenuEntry, std::string> snapshot(const NodePtr& node, App& app,
                                                 int depth = 0) const;
  std::expected<std::vector<MenuEntry>, std::string> snapshot_items(const NodePtr& node,
                                                                    App& app) const;
  void refresh(App& app);
  std::expected<void, std::string> add_items(const Call& c, std::optional<std::uint32_t> position);

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::atomic<bool> changes_{false};
  std::map<std::string, NodePtr> window_menus_;  // menus shown as a window's menu bar
};

std::expected<MenuService::NodePtr, std::string> MenuService::create(const Call& c,
                                                                     int depth) const {
  DOVRA_TRY(name, arg<std::string>(c, "kind"));
  auto kind = kind_of(name);
  if (!kind) {
    return std::unexpected(invalid_args_message(
        c, "kind",
        fmt::format("unknown menu kind `{}`, expected Menu, Submenu, MenuItem, Check, Icon or "
                    "Predefined",
                    name)));
  }
  auto node = std::make_shared<Node>();
  node->kind = *kind;
  DOVRA_TRY(id, optional_arg<std::string>(c, "id"));
  DOVRA_TRY(text, optional_arg<std::string>(c, "text"));
  DOVRA_TRY(enabled, optional_arg<bool>(c, "enabled"));
  if (id) node->id = *id;
  node->text = text.value_or("");
  node->enabled = enabled.value_or(true);
  if (*kind == Kind::kPredefined) {
    DOVRA_TRY(item, arg<std::string>(c, "item"));
    auto known =
        std::ranges::find(kPredefinedItems, item, [](const auto& entry) { return entry.first; });
    if (known == std::end(kPredefinedItems)) {
      return std::unexpected(
          invalid_args_message(c, "item", fmt::format("unknown predefined item `{}`", item)));
    }
    node->predefined = item;
    if (!text) {
      node->text = item == "About" ? fmt::format("About {}", c.host->package().name)
                                   : std::string(known->second);
    }
  }
  if (*kind == Kind::kItem || *kind == Kind::kCheck || *kind == Kind::kIcon) {
    DOVRA_TRY(accelerator, optional_arg<std::string>(c, "accelerator"));
    if (accelerator) {
      auto parsed = parse_accelerator(*accelerator);
      if (!parsed) return std::unexpected(invalid_args_message(c, "accelerator", parsed.error()));
      node->accelerator = std::move(*parsed);
    }
  }
  if (*kind == Kind::kCheck) {
    DOVRA_TRY(checked, optional_arg<bool>(c, "checked"));
    node->checked = checked.value_or(false);
  }
  if (*kind == Kind::kIcon) {
    DOVRA_TRY(icon, optional_arg<std::uint32_t>(c, "icon"));
    if (icon) {
      DOVRA_TRY(image, c.webview->resources().get<Image>(*icon));
      node->icon = std::move(image);
    }
  }
  if (node->is_container()) {
    DOVRA_TRY(items, optional_arg<json::Value>(c, "items"));
    if (items) {
      DOVRA_TRY(children, resolve_items(c, *items, *node, depth));
      node->items = std::move(children);
      for (const auto& child : node->items) add_holder(*child, node);
    }
  }
  return node;
}

std::expected<std::vector<MenuService::NodePtr>, std::string> MenuService::resolve_items(
    const Call& c, const json::Value& items, const Node& container, int depth) const {
  if (!items.is_array()) {
    return std::unexpected(
        invalid_args_message(c, "items", json::type_mismatch(items, "a sequence of items")));
  }
  std::vector<NodePtr> out;
  // An inline item is made as a call of its own whose arguments are that item alone: a copy of
  // the whole call would copy every item once for each of them.
  Call inner{c.host, c.name, c.command, json::Value(), c.webview, {}};
  // What the checks of one item learn of the model serves the others: the same node may be
  // named many times.
  std::unordered_set<const Node*> walked;
  std::unordered_map<const Node*, int> known;
  for (const auto& given : items) {
    NodePtr child;
    if (given.is_object()) {
      if (auto within = within_nesting_limit(depth + 1); !within) {
        return std::unexpected(invalid_args_message(c, "items", within.error()));
      }
      inner.args = given;
      DOVRA_TRY(made, create(inner, depth + 1));
      child = std::move(made);
    } else {
      auto rid = from_json<std::uint32_t>(c, given);
      if (!rid) {
        return std::unexpected(invalid_args_message(
            c, "items", json::type_mismatch(given, "a resource id or an item object")));
      }
      DOVRA_TRY(found, c.webview->resources().get<Node>(*rid));
      child = std::move(found);
    }
    if (child->kind == Kind::kMenu) {
      return std::unexpected(fmt::format(
          "a Menu (resource {}) cannot be an item of another menu; use a Submenu", child->rid));
    }
    if (contains(*child, container, walked)) {
      return std::unexpected("a menu cannot contain itself");
    }
    // The item's own items go as deep below it as they already are.
    if (auto within = within_nesting_limit(depth + 1 + levels_below(*child, known)); !within) {
      return std::unexpected(invalid_args_message(c, "items", within.error()));
    }
    out.push_back(std::move(child));
  }
  return out;
}

// Puts nodes made by this call into the web view's table; an id not given is the resource id.
void MenuService::enter(const Call& c, const NodePtr& node, int depth) {
  if (node->rid != 0 || !within_nesting_limit(depth)) return;
  for (const auto& item : node->items) enter(c, item, depth + 1);
  node->rid = c.webview->resources().add(node);
  if (node->id.empty()) node->id = std::to_string(node->rid);
}

MenuService::NodePtr MenuService::create_default(const Call& c) const {
  auto predefined = [&](std::string_view item) {
    auto node = std::make_shared<Node>();
    node->kind = Kind::kPredefined;
    node->predefined = item;
    auto known =
        std::ranges::find(kPredefinedItems, item, [](const auto& entry) { return entry.first; });
    node->text = item == "About" ? fmt::format("About {}", c.host->package().name)
                                 : std::string(known->second);
    return node;
  };
  auto submenu = [&](std::string text, std::initializer_list<std::string_view> items) {
    auto node = std::make_shared<Node>();
    node->kind = Kind::kSubmenu;
    node->text = std::move(text);
    for (auto item : items) {
      node->items.push_back(predefined(item));
      add_holder(*node->items.back(), node);
    }
    return node;
  };
  auto menu = std::make_shared<Node>();
  menu->kind = Kind::kMenu;
  menu->items = {
      submenu("File", {"CloseWindow", "Quit"}),
      submenu("Edit",
              {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"}),
      submenu("View", {"Fullscreen"}),
      submenu("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
      submenu("Help", {"About"}),
  };
  for (const auto& item : menu->items) add_holder(*item, menu);
  return menu;
}

std::expected<MenuEntry, std::string> MenuService::snapshot(const NodePtr& node, App& app,
                                                            int depth) const {
  if (auto within = within_nesting_limit(depth); !within) return std::unexpected(within.error());
  MenuEntry entry;
  switch (node->kind) {
    case Kind::kMenu:
    case Kind::kSubmenu:
      entry.kind = MenuEntry::Kind::kSubmenu;
      break;
    case Kind::kItem:
      entry.kind = MenuEntry::Kind::kItem;
      break;
    case Kind::kCheck:
      entry.kind = MenuEntry::Kind::kCheck;
      break;
    case Kind::kIcon:
      entry.kind = MenuEntry::Kind::kIcon;
      break;
    case Kind::kPredefined:
      entry.kind = MenuEntry::Kind::kPredefined;
      break;
  }
  entry.id = node->id;
  entry.text = node->text;
  entry.enabled = node->enabled;
  entry.checked = node->checked;
  entry.accelerator = node->accelerator;
  entry.predefined = node->predefined;
  if (node->icon) {
    entry.icon_rgba = node->icon->rgba();
    entry.icon_width = node->icon->width();
    entry.icon_height = node->icon->height();
  }
  for (const auto& item : node->items) {
    DOVRA_TRY(child, snapshot(item, app, depth + 1));
    entry.items.push_back(std::move(child));
  }
  if (node->kind == Kind::kItem || node->kind == Kind::kCheck || node->kind == Kind::kIcon) {
    // Picking a check item flips it in the model as the shown item flips itself; every pick
    // reaches the pages as the event "menu-event" with the item's id.
    entry.activate = [weak = std::weak_ptr<Node>(node), mutex = mutex_, app = &app] {
      auto picked = weak.lock();
      if (!picked) return;
      std::string id;
      {
        std::lock_guard lock(*mutex);
        if (picked->kind == Kind::kCheck) picked->checked = !picked->checked;
        id = picked->id;
      }
      app->emit("menu-event", id);
    };
  }
  return entry;
}

std::expected<std::vector<MenuEntry>, std::string> MenuService::snapshot_items(const NodePtr& node,
                                                                               App& app) const {
  DOVRA_TRY(entry, snapshot(node, app));
  return std::move(entry.items);
}

// Shows the window menus again after a change of the model.
void MenuService::refresh(App& app) {
  std::vector<std::pair<std::string, std::vector<MenuEntry>>> shown;
  {
    std::lock_guard lock(*mutex_);
    for (const auto& [label, menu] : window_menus_) {
      if (auto items = snapshot_items(menu, app)) {
        shown.emplace_back(label, std::move(*items));
      } else {
        std::fputs(fmt::format("the menu of window {} could not be shown again: {}\n", label,
                               items.error())
                       .c_str(),
                   stderr);
      }
    }
  }
  for (const auto& [label, items] : shown) {
    if (auto done = app.backend().set_window_menu(label, items); !done) {
      std::fputs(
          fmt::format("the menu of window {} could not be shown again: {}\n", label, done.error())
              .c_str(),
          stderr);
    }
  }
}

std::expected<void, std::string> MenuService::add_items(const Call& c,
                                                        std::optional<std::uint32_t> position) {
  DOVRA_TRY(menu, target(c, {Kind::kMenu, Kind::kSubmenu}));
  DOVRA_TRY(items, arg<json::Value>(c, "items"));
  const std::size_t at = position.value_or(static_cast<std::uint32_t>(menu->items.size()));
  if (at > menu->items.size()) {
    return std::unexpected(
        fmt::format("position {} is out of range: the menu has {} items", at, menu->items.size()));
  }
  // The new items go one level below the deepest place the menu has in any menu that holds it.
  const int depth = levels_above(*menu);
  if (auto within = within_nesting_limit(depth + 1); !within) {
    return std::unexpected(invalid_args_message(c, "items", within.error()));
  }
  DOVRA_TRY(children, resolve_items(c, items, *menu, depth));
  for (const auto& child : children) {
    enter(c, child);
    add_holder(*child, menu);
  }
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), children.begin(),
                     children.end());
  changes_ = true;
  return {};
}

MenuService::MenuService(App& app) : ShellService("menu", app) {
  command("new", [this](Call& c) -> CommandResult {
    DOVRA_TRY(node, create(c, 0));
    enter(c, node);
    return ref(*node);
  });
  command("create_default", [this](Call& c) -> CommandResult {
    auto menu = create_default(c);
    enter(c, menu);
    return ref(*menu);
  });
  command("append", [this](Call& c) -> CommandResult {
    if (auto done = add_items(c, std::nullopt); !done) return std::unexpected(done.error());
    return nullptr;
  });
  command("prepend", [this](Call& c) -> CommandResult {
    if (auto done = add_items(c, 0); !done) return std::unexpected(done.error());
    return nullptr;
  });
  command("insert", [this](Call& c) -> CommandResult {
    DOVRA_TRY(position, arg<std::uint32_t>(c, "position"));
    if (auto done = add_items(c, position); !done) return std::unexpected(done.error());
    return nullptr;
  });
  command("remove", [this](Call& c) -> CommandResult {
    DOVRA_TRY(menu, target(c, {Kind::kMenu, Kind::kSubmenu}));
    DOVRA_TRY(item, node_arg(c, "item"));
    auto it = std::ranges::find(menu->items, item);
    if (it == menu->items.end()) {
      return std::unexpected(
          fmt::format("the item {} is not in the menu {}", item->rid, menu->rid));
    }
    menu->items.erase(it);
    remove_holder(*item, *menu);
    changes_ = true;
    return nullptr;
  });
  command("remove_at", [this](Call& c) -> CommandResult {
    DOVRA_TRY(menu, target(c, {Kind::kMenu, Kind::kSubmenu}));
    DOVRA_TRY(position, arg<std::uint32_t>(c, "position"));
    if (position >= menu->items.size()) return nullptr;
    auto removed = menu->items[position];
    menu->items.erase(menu->items.begin() + position);
    remove_holder(*removed, *menu);
    changes_ = true;
    return ref(*removed);
  });
  command("items", [](Call& c) -> CommandResult {
    DOVRA_TRY(menu, target(c, {Kind::kMenu, Kind::kSubmenu}));
    json::Value list = json::Value::array();
    for (const auto& item : menu->items) list.push_back(ref(*item));
    return list;
  });
  command("get", [](Call& c) -> CommandResult {
    DOVRA_TRY(menu, target(c, {Kind::kMenu, Kind::kSubmenu}));
    DOVRA_TRY(id, arg<std::string>(c, "id"));
    // Depth first through the submenus.
    std::function<const Node*(const Node&, int)> find = [&](const Node& node,
                                                            int depth) -> const Node* {
      if (!within_nesting_limit(depth)) return nullptr;
      for (const auto& item : node.items) {
        if (item->id == id) return item.get();
        if (const Node* inner = find(*item, depth + 1)) return inner;
      }
      return nullptr;
    };
    const Node* found = find(*menu, 0);
    return found ? ref(*found) : json::Value();
  });
  command("text", [](Call& c) -> CommandResult {
    DOVRA_TRY(node, any_item(c));
    return node->text;
  });
  command("set_text", [this](Call& c) -> CommandResult {
    DOVRA_TRY(node, any_item(c));
    DOVRA_TRY(text, arg<std::string>(c, "text"));
    node->text = std::move(text);
    changes_ = true;
    return nullptr;
  });
  command("is_enabled", [](Call& c) -> CommandResult {
    DOVRA_TRY(node, any_item(c));
    return node->enabled;
  });
  command("set_enabled", [this](Call& c) -> CommandResult {
    DOVRA_TRY(node, any_item(c));
    DOVRA_TRY(enabled, arg<bool>(c, "enabled"));
    node->enabled = enabled;
    changes_ = true;
    return nullptr;
  });
  command("set_accelerator", [this](Call& c) -> CommandResult {
    DOVRA_TRY(node, target(c, {Kind::kItem, Kind::kCheck, Kind::kIcon}));
    DOVRA_TRY(text, optional_arg<std::string>(c, "accelerator"));
    std::optional<Accelerator> accelerator;
    if (text) {
      auto parsed = parse_accelerator(*text);
      if (!parsed) return std::unexpected(invalid_args_message(c, "accelerator", parsed.error()));
      accelerator = std::move(*parsed);
    }
    node->accelerator = std::move(accelerator);
    changes_ = true;
    return nullptr;
  });
  command("is_checked", [](Call& c) -> CommandResult {
    DOVRA_TRY(node, target(c, {Kind::kCheck}));
    return node->checked;
  });
  command("set_checked", [this](Call& c) -> CommandResult {
    DOVRA_TRY(node, target(c, {Kind::kCheck}));
    DOVRA_TRY(checked, arg<bool>(c, "checked"));
    node->checked = checked;
    changes_ = true;
    return nullptr;
  });
  command("set_icon", [this](Call& c) -> CommandResult {
    DOVRA_TRY(node, target(c, {Kind::kIcon}));
    DOVRA_TRY(icon, optional_arg<std::uint32_t>(c, "icon"));
    std::shared_ptr<Image> image;
    if (icon) {
      DOVRA_TRY(found, c.webview->resources().get<Image>(*icon));
      image = std::move(found);
    }
    node->icon = std::move(image);
    changes_ = true;
    return nullptr;
  });
  command("set_as_window_menu", [this](Call& c) -> CommandResult {
    DOVRA_TRY(menu, target(c, {Kind::kMenu}));
    DOVRA_TRY(window, optional_arg<std::string>(c, "window"));
    const std::string label = window.value_or(c.webview->window_label());
    DOVRA_TRY(items, snapshot_items(menu, app_));
    if (auto shown = app_.backend().set_window_menu(label, items); !shown) {
      return std::unexpected(shown.error());
    }
    window_menus_.insert_or_assign(label, menu);
    return nullptr;
  });
  command("popup", [this](Call& c) -> CommandResult {
    DOVRA_TRY(menu, target(c, {Kind::kMenu, Kind::kSubmenu}));
    DOVRA_TRY(window, optional_arg<std::string>(c, "window"));
    DOVRA_TRY(at, optional_arg<json::Value>(c, "at"));
    std::optional<Position> position;
    if (at) {
      if (!at->is_object() || !at->contains("x") || !at->contains("y") || !(*at)["x"].is_number() ||
          !(*at)["y"].is_number()) {
        return std::unexpected(invalid_args_message(c, "at", "expected an object {x, y}"));
      }
      const double x = (*at)["x"].get<double>(), y = (*at)["y"].get<double>();
      constexpr double kFar = 1e6;  // well beyond any screen, well inside every integer type
      if (!(std::abs(x) <= kFar && std::abs(y) <= kFar)) {
        return std::unexpected(invalid_args_message(c, "at", "the position is out of range"));
      }
      position = Position{static_cast<std::int64_t>(x), static_cast<std::int64_t>(y)};
    }
    const std::string label = window.value_or(c.webview->window_label());
    DOVRA_TRY(items, snapshot_items(menu, app_));
    if (auto shown = app_.backend().popup_menu(label, items, position); !shown) {
      return std::unexpected(shown.error());
    }
    return nullptr;
  });
  // Application menus of another desktop system: accepted, and nothing happens here.
  for (const char* name :
       {"set_as_app_menu", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
    command(name, [](Call&) -> CommandResult { return nullptr; });
  }
}

}  // namespace

std::unique_ptr<Service> make_menu_service(App& app) {
  return std::make_unique<MenuService>(app);
}

}  // namespace dovra::shell
