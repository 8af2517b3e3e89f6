// The "menu" service: menus, submenus and items that pages build as resources of their web view,
// shown as a window's menu bar or as a pop-up menu by the backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/resources.hpp"

namespace dovra::shell {

class App;
class Image;
class Service;

// How deep submenus may nest below their top menu: a Menu's items are at level 1, and no item of
// any menu is ever deeper than this, however the menu was built.
inline constexpr int kMaxMenuDepth = 16;

enum class MenuKind { kMenu, kSubmenu, kItem, kCheck, kIcon, kPredefined };

// One node of the menu model, held in a web view's resource table and by the menus it is an item
// of (a node may be an item of several menus, or several times of one).
struct MenuNode final : Resource {
  MenuNode() = default;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  // Lets go of the items without recursion: a tree of any depth is freed in constant stack.
  ~MenuNode() override;

  MenuKind kind = MenuKind::kItem;
  ResourceId rid = 0;  // 0 until the node enters the table
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::string predefined;
  std::shared_ptr<Image> icon;
  std::vector<std::shared_ptr<MenuNode>> items;
  // The menus and submenus this node is an item of, one entry per place (weak: a menu owns its
  // items, not the other way round). Entries of menus that are gone expire.
  std::vector<std::weak_ptr<MenuNode>> holders;

  bool is_container() const { return kind == MenuKind::kMenu || kind == MenuKind::kSubmenu; }
};

std::unique_ptr<Service> make_menu_service(App& app);

}  // namespace dovra::shell
