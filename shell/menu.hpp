// The "menu" service: menus, submenus and items that pages build as resources of their web view,
// shown as a window's menu bar or as a pop-up menu by the backend.
#pragma once

#include <memory>

namespace dovra::shell {

class App;
class Service;

// How deep submenus may nest below a menu.
inline constexpr int kMaxMenuDepth = 16;

std::unique_ptr<Service> make_menu_service(App& app);

}  // namespace dovra::shell
