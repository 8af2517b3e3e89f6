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

// ---- requests the shell answers ----

// What the web-resource handler does with a request: serve the embedded pages, answer for a
// registered protocol that has no pages of its own (not found), or leave it to the network.
struct ResourceRoute {
  enum class Kind { kNetwork, kAsset, kProtocol };
  Kind kind = Kind::kNetwork;
  std::string protocol;  // kProtocol: its name
  std::string path;      // kAsset: the request's path, still percent-encoded
  friend bool operator==(const ResourceRoute&, const ResourceRoute&) = default;
};

// The filters the web view is given: every request to a .localhost host, on its scheme's port
// or any other (the access authority takes the shell's hosts for local whatever the port, and the
// runtime would take any other port to loopback, where any program may answer). The handler then
// decides by the host (resource_route).
inline constexpr const wchar_t* kResourceFilters[] = {L"*://*.localhost/*", L"*://*.localhost:*/*"};

// http(s)://<asset protocol>.localhost/... is the embedded pages, any other port included;
// http(s)://<registered protocol>.localhost/... is answered for the protocol. Only these hosts
// are answered by the shell, so that no other program can answer for an origin the access
// authority takes for local.
ResourceRoute resource_route(std::string_view request_url, const CustomProtocols& protocols);

// The address of a view's first page, `path` of the asset origin.
std::string asset_page_url(std::string_view path, bool https);

// ---- the page glue's messages ----
//
// A page posts "<call id>:<request text>" (the request text as the bridge script writes it); the
// host answers with "a<call id>:1<answer JSON>" or "a<call id>:0<failure JSON>" and hands a
// message to the page as "e<message JSON>".

struct PostedRequest {
  std::uint64_t id = 0;
  std::size_t text_at = 0;  // where the request text starts in the message
};
// Nothing when the message does not start with a call id and a colon.
std::optional<PostedRequest> read_posted_request(std::string_view message);

// An answer larger than the bridge's limit becomes the failure that says so.
std::string answer_message(std::uint64_t id, const BridgeReply& reply);
std::string event_message(std::string_view message_json);

// UTF-16 from the web view as UTF-8, keeping an unpaired surrogate as its three bytes (which no
// UTF-8 reader takes), so that the bridge refuses such a request instead of reading a
// replacement character into it.
std::string utf16_to_wtf8(std::u16string_view text);

}  // namespace dovra::shell::win32
