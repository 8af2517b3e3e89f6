// The Windows backend's decisions that need neither COM nor the window system, so that they are
// tested on every build machine: window sizes from the monitor's DPI, menu accelerators as
// virtual keys, which requests the web view hands to the shell, and the text format of the
// messages between the page glue and the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/access.hpp"
#include "shell/backend.hpp"
#include "shell/bridge.hpp"

namespace dovra::shell::win32 {

// ---- sizes ----

// The DPI at which one logical pixel is one physical pixel.
inline constexpr unsigned kBaseDpi = 96;

// A length in logical pixels as physical pixels at `dpi`, rounded to the nearest.
std::int64_t physical(double logical, unsigned dpi);
Size physical_size(double width, double height, unsigned dpi);

// A rectangle of the desktop in physical pixels.
struct Rect {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Where a window of `outer` size sits centred in `area` (the monitor's work area); a window
// larger than the area keeps its top-left corner in it.
Position centre_in(Size outer, const Rect& area);

// A colour "#rrggbb"; nothing for any other text.
struct Rgb {
  std::uint8_t red = 0, green = 0, blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::optional<Rgb> parse_colour(std::string_view text);

// ---- accelerators ----

// A key combination as Windows' accelerator tables and key events give it.
struct KeyChord {
  bool control = false, shift = false, alt = false;
  std::uint16_t virtual_key = 0;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// The chord of a menu accelerator: letters and digits as their keys, F1-F24, the named keys, and
// punctuation as on the US layout (a shifted character adds Shift). Nothing for a chord with the
// Windows key, which accelerator tables cannot hold, or for a key Windows has no code for.
std::optional<KeyChord> key_chord(const Accelerator& accelerator);

// A menu item's text for a Win32 menu: "&" doubled (a single one marks a mnemonic), and the
// accelerator after a tab ("Ctrl+Shift+S").
std::string menu_label(std::string_view text, const std::optional<Accelerator>& accelerator);

// Whether a key press is F5 or Ctrl+R alone, which reload the page.
bool is_reload_key(const KeyChord& chord);

// A key press in the window or its web view, as the keyboard state tells it.
struct KeyPress {
  KeyChord chord;
  bool right_alt = false;        // the right Alt key is down (AltGr on layouts that have it)
  bool makes_character = false;  // the layout turns the key with these modifiers into a character
};
enum class KeyUse { kNone, kMenuItem, kReload };
// What the press does, the same wherever the focus is: a character typed with AltGr (which
// Windows reports as Ctrl+Alt) is text, never an accelerator; then the menu's own binding of the
// chord (`menu_binds`) wins over the built-in reload keys.
KeyUse key_use(const KeyPress& press, bool menu_binds);

// The editing command of a predefined menu item ("Copy", "Cut", "Paste", "SelectAll", "Undo",
// "Redo") as the engine's own: the parameters of the DevTools protocol's Input.dispatchKeyEvent
// that carries it (a key press with the command and no key of its own), which the engine runs in
// the focused frame as it would the key, with no page script and no user gesture needed. Nothing
// for another item.
struct EditingKeyEvents {
  std::string key_down;  // JSON parameters
  std::string key_up;
};
std::optional<EditingKeyEvents> editing_key_events(std::string_view item);

// ---- requests the shell answers ----

// What the web-resource handler does with a request: serve the embedded pages, answer for a
// registered protocol that has no pages of its own (not found), refuse one of the shell's hosts
// on a scheme or port it does not serve, or leave it to the network.
struct ResourceRoute {
  enum class Kind { kNetwork, kAsset, kProtocol, kRefused };
  Kind kind = Kind::kNetwork;
  std::string protocol;  // kProtocol, kRefused: the host's protocol name
  std::string path;      // kAsset: the request's path, still percent-encoded
  friend bool operator==(const ResourceRoute&, const ResourceRoute&) = default;
};

// The filters the web view is given: every request to a .localhost host, on its scheme's port
// or any other (the runtime would take any port to loopback, where any program may answer). The
// handler then decides by the host (resource_route).
inline constexpr const wchar_t* kResourceFilters[] = {L"*://*.localhost/*", L"*://*.localhost:*/*"};

// <scheme>://<asset protocol>.localhost/... is the embedded pages and
// <scheme>://<registered protocol>.localhost/... is answered for the protocol, where <scheme> is
// the view's (https when `https`) on its default port: exactly the origins the access authority
// takes for local. The same hosts on another scheme or port are refused, so that no other program
// can answer for them.
ResourceRoute resource_route(std::string_view request_url, const CustomProtocols& protocols,
                             bool https);

// Whether a navigation to `address` must not happen: one of the shell's hosts in a form the view
// does not serve (resource_route refuses it). A frame's navigation to the shell's own pages is
// refused as well unless the top document is one of them: the runtime's resource filter sees the
// requests of the top document and its same-origin frames only, and a request it does not see goes
// to loopback, where any program may answer.
bool refuses_navigation(std::string_view address, const CustomProtocols& protocols, bool https,
                        bool frame, std::string_view top_document);

// The address of a view's first page, `path` of the asset origin.
std::string asset_page_url(std::string_view path, bool https);

// ---- the page glue's messages ----
//
// A document posts "<document>.<call id>:<request text>" (the request text as the bridge script
// writes it; <document> the lower-case hex name the glue made for the document at its start); the
// host answers with "a<document>.<call id>:1<answer JSON>" or "a<document>.<call id>:0<failure
// JSON>", which only that document takes, and hands a message to the page as "e<message JSON>".

inline constexpr std::size_t kMaxDocumentId = 64;

struct PostedRequest {
  std::string document;
  std::uint64_t id = 0;
  std::size_t text_at = 0;  // where the request text starts in the message
  friend bool operator==(const PostedRequest&, const PostedRequest&) = default;
};
// Nothing when the message does not start with a document name, a call id and a colon.
std::optional<PostedRequest> read_posted_request(std::string_view message);

// An answer larger than the bridge's limit becomes the failure that says so.
std::string answer_message(std::string_view document, std::uint64_t id, const BridgeReply& reply);
std::string event_message(std::string_view message_json);

// UTF-16 from the web view as UTF-8, keeping an unpaired surrogate as its three bytes (which no
// UTF-8 reader takes), so that the bridge refuses such a request instead of reading a
// replacement character into it.
std::string utf16_to_wtf8(std::u16string_view text);

}  // namespace dovra::shell::win32
