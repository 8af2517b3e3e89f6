// The menus of the windows: a window menu as the window's menu bar (HMENU) with its key
// combinations in an accelerator table, a pop-up menu through TrackPopupMenuEx, the predefined
// items, which act on the web view or the window, and the keys pressed in the web view
// (AcceleratorKeyPressed): the menu bar's combinations, and F5 / Ctrl+R to reload.
#include <algorithm>
#include <string>

#include "shell/predefined_items.hpp"
#include "shell/win32/win32_private.hpp"

namespace dovra::shell::win32 {

namespace {

// The first command id of a pop-up's items, above any menu bar's.
constexpr UINT kFirstPopupCommand = 0x8000;
// One past the last: a command id is a WORD in WM_COMMAND and in an accelerator.
constexpr UINT kEndPopupCommand = 0x10000;

using KeyHandler = Handler<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                           ICoreWebView2AcceleratorKeyPressedEventArgs*>;

bool key_down(int virtual_key) {
  return (GetKeyState(virtual_key) & 0x8000) != 0;
}

// The key press as this thread's keyboard state has it now.
KeyPress press_now(UINT virtual_key) {
  KeyPress press{.chord = {key_down(VK_CONTROL), key_down(VK_SHIFT), key_down(VK_MENU),
                           static_cast<std::uint16_t>(virtual_key)},
                 .right_alt = key_down(VK_RMENU)};
  if (press.chord.control && press.chord.alt && press.right_alt) {
    BYTE state[256];
    wchar_t text[4];
    // Flag 4: the keyboard state of the thread is left as it is (no dead key is consumed).
    press.makes_character = GetKeyboardState(state) &&
                            ToUnicodeEx(virtual_key, MapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC),
                                        state, text, 4, 4, GetKeyboardLayout(0)) > 0;
  }
  return press;
}

}  // namespace

void WebView2Backend::run_predefined(WindowRecord& record, const std::string& item) {
  // Editing commands run in the focused frame as the engine's own, as their keys would.
  if (const auto editing = editing_key_events(item)) {
    if (record.view) {
      record.view->CallDevToolsProtocolMethod(L"Input.dispatchKeyEvent",
                                              wide(editing->key_down).c_str(), nullptr);
      record.view->CallDevToolsProtocolMethod(L"Input.dispatchKeyEvent",
                                              wide(editing->key_up).c_str(), nullptr);
    }
    return;
  }
  HWND hwnd = record.hwnd;
  if (item == "Minimize") {
    if (record.minimizable) ShowWindow(hwnd, SW_MINIMIZE);
  } else if (item == "Maximize") {
    toggle_maximize(record.label);
  } else if (item == "Fullscreen") {
    toggle_fullscreen(hwnd);
  } else if (item == "CloseWindow") {
    if (record.closable) PostMessageW(hwnd, WM_CLOSE, 0, 0);
  } else if (item == "Quit") {
    PostQuitMessage(kExitOk);
  } else if (item == "About" && app_ != nullptr) {
    const std::string name = app_->package().name;
    const std::wstring text = wide(name + " " + app_->package().version.to_string());
    const std::wstring title = wide("About " + name);
    MessageBoxW(hwnd, text.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
  }
}

void WebView2Backend::fill_menu(HMENU menu, WindowRecord& record,
                                const std::vector<MenuEntry>& items, UINT& next_command,
                                UINT end_command, std::vector<ACCEL>* accelerators,
                                std::vector<std::pair<KeyChord, UINT>>* chords) {
  for (const auto& entry : items) {
    const std::wstring text = wide(menu_label(entry.text, entry.accelerator));
    const UINT enabled = entry.enabled ? MF_ENABLED : MF_GRAYED;
    if (entry.kind == MenuEntry::Kind::kSubmenu) {
      HMENU submenu = CreatePopupMenu();
      fill_menu(submenu, record, entry.items, next_command, end_command, accelerators, chords);
      AppendMenuW(menu, MF_POPUP | MF_STRING | enabled, reinterpret_cast<UINT_PTR>(submenu),
                  text.c_str());
      continue;
    }
    if (entry.kind == MenuEntry::Kind::kPredefined) {
      if (entry.predefined == "Separator") {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      if (std::ranges::find(kShownPredefined, entry.predefined) == std::end(kShownPredefined)) {
        continue;
      }
    }
    // WM_COMMAND carries 16 bits of the id, and the menu bar's ids end where a pop-up's begin:
    // an item past the range is shown, greyed, rather than given another item's id.
    if (next_command >= end_command) {
      AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, text.c_str());
      continue;
    }
    const UINT id = next_command++;
    if (entry.kind == MenuEntry::Kind::kPredefined) {
      record.menu_actions[id] = [this, label = record.label, name = entry.predefined] {
        if (auto* owner = find(label)) run_predefined(*owner, name);
      };
    } else if (entry.activate) {
      record.menu_actions[id] = entry.activate;
    }
    const UINT checked =
        entry.kind == MenuEntry::Kind::kCheck && entry.checked ? MF_CHECKED : MF_UNCHECKED;
    AppendMenuW(menu, MF_STRING | enabled | checked, id, text.c_str());
    if (entry.accelerator && entry.enabled) {
      if (auto chord = key_chord(*entry.accelerator)) {
        if (accelerators != nullptr) {
          accelerators->push_back(
              ACCEL{static_cast<BYTE>(FVIRTKEY | (chord->control ? FCONTROL : 0) |
                                      (chord->shift ? FSHIFT : 0) | (chord->alt ? FALT : 0)),
                    chord->virtual_key, static_cast<WORD>(id)});
        }
        if (chords != nullptr) chords->emplace_back(*chord, id);
      }
    }
  }
}

std::expected<void, std::string> WebView2Backend::set_window_menu(
    std::string_view window_label, const std::optional<std::vector<MenuEntry>>& menu) {
  auto* record = find(window_label);
  if (record == nullptr) return std::unexpected("window not found");
  HMENU old_menu = record->menu;
  if (record->accelerators != nullptr) DestroyAcceleratorTable(record->accelerators);
  record->accelerators = nullptr;
  record->menu = nullptr;
  record->chords.clear();
  std::erase_if(record->menu_actions,
                [](const auto& action) { return action.first < kFirstPopupCommand; });
  if (menu) {
    record->menu = CreateMenu();
    std::vector<ACCEL> accelerators;
    UINT next_command = kFirstMenuCommand;
    fill_menu(record->menu, *record, *menu, next_command, kFirstPopupCommand, &accelerators,
              &record->chords);
    if (!accelerators.empty()) {
      record->accelerators =
          CreateAcceleratorTableW(accelerators.data(), static_cast<int>(accelerators.size()));
    }
  }
  SetMenu(record->hwnd, record->menu);
  if (old_menu != nullptr) DestroyMenu(old_menu);
  DrawMenuBar(record->hwnd);
  return {};
}

std::expected<void, std::string> WebView2Backend::popup_menu(std::string_view window_label,
                                                             const std::vector<MenuEntry>& menu,
                                                             std::optional<Position> at) {
  auto* record = find(window_label);
  if (record == nullptr) return std::unexpected("window not found");
  if (!IsWindowVisible(record->hwnd)) return std::unexpected("the window is not shown");
  // The pop-up's loop runs posted tasks: a second pop-up asked for meanwhile would take the ids,
  // and so the actions, of the one that is open.
  if (popup_open_) return std::unexpected("a pop-up menu is open already");
  HMENU popup = CreatePopupMenu();
  UINT next_command = kFirstPopupCommand;
  std::erase_if(record->menu_actions,
                [](const auto& action) { return action.first >= kFirstPopupCommand; });
  fill_menu(popup, *record, menu, next_command, kEndPopupCommand, nullptr, nullptr);
  POINT point{};
  if (at) {
    const unsigned dpi = GetDpiForWindow(record->hwnd);
    point = {static_cast<LONG>(physical(static_cast<double>(at->x), dpi)),
             static_cast<LONG>(physical(static_cast<double>(at->y), dpi))};
    ClientToScreen(record->hwnd, &point);
  } else {
    GetCursorPos(&point);
  }
  // The menu closes when the user clicks elsewhere only if its window is in front.
  SetForegroundWindow(record->hwnd);
  const HWND hwnd = record->hwnd;
  const std::string label = record->label;
  popup_open_ = true;
  const UINT picked = static_cast<UINT>(TrackPopupMenuEx(
      popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, point.x, point.y, hwnd, nullptr));
  popup_open_ = false;
  DestroyMenu(popup);
  // The window may have gone while the menu was open.
  if (auto* owner = find(label); owner != nullptr && picked != 0) {
    run_menu_command(*owner, picked);
  }
  return {};
}

void WebView2Backend::run_menu_command(WindowRecord& record, UINT id) {
  auto it = record.menu_actions.find(id);
  if (it == record.menu_actions.end()) return;
  // Run once the caller has returned (the runtime's key handler, the window procedure): the
  // action may replace the menus or turn a loop of its own (About), and the runtime runs its
  // callbacks one at a time, so none would come while its handler waited in that loop.
  if (it->second) post(it->second);
}

bool WebView2Backend::run_accelerator(WindowRecord& record, const KeyPress& press) {
  const auto bound = std::ranges::find_if(
      record.chords, [&](const auto& entry) { return entry.first == press.chord; });
  switch (key_use(press, bound != record.chords.end())) {
    case KeyUse::kNone:
      return false;
    case KeyUse::kMenuItem:
      run_menu_command(record, bound->second);
      return true;
    case KeyUse::kReload:
      reload(record);
      return true;
  }
  return false;
}

std::expected<void, std::string> WebView2Backend::connect_keys(WindowRecord& record) {
  EventRegistrationToken token{};
  auto handler = KeyHandler::make(
      IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
      [this, label = record.label](ICoreWebView2Controller*,
                                   ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        COREWEBVIEW2_KEY_EVENT_KIND kind{};
        UINT virtual_key = 0;
        COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
        args->get_KeyEventKind(&kind);
        args->get_VirtualKey(&virtual_key);
        args->get_PhysicalKeyStatus(&status);
        if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
            kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
          return S_OK;
        }
        if (status.WasKeyDown) return S_OK;  // a held key's repeats do not run it again
        WindowRecord* owner = find(label);
        if (owner != nullptr && run_accelerator(*owner, press_now(virtual_key))) {
          args->put_Handled(TRUE);
        }
        return S_OK;
      });
  if (const HRESULT hr = record.controller->add_AcceleratorKeyPressed(handler.get(), &token);
      FAILED(hr)) {
    return std::unexpected(hresult_text(hr));
  }
  return {};
}

bool WebView2Backend::translate_accelerator(MSG& message) {
  if (message.message != WM_KEYDOWN && message.message != WM_SYSKEYDOWN) return false;
  HWND top = GetAncestor(message.hwnd, GA_ROOT);
  WindowRecord* record = top != nullptr ? find(top) : nullptr;
  if (record == nullptr) return false;
  // The same decision as for a key pressed in the web view (run_accelerator); the accelerator
  // table runs the menu's items here, with their repeats as Windows gives them.
  const KeyPress press = press_now(static_cast<UINT>(message.wParam));
  const bool bound = std::ranges::any_of(
      record->chords, [&](const auto& entry) { return entry.first == press.chord; });
  switch (key_use(press, bound)) {
    case KeyUse::kNone:
      return false;
    case KeyUse::kMenuItem:
      return record->accelerators != nullptr &&
             TranslateAcceleratorW(record->hwnd, record->accelerators, &message) != 0;
    case KeyUse::kReload:
      if ((message.lParam & (LPARAM{1} << 30)) != 0) return true;  // a held key's repeat
      reload(*record);
      return true;
  }
  return false;
}

}  // namespace dovra::shell::win32
