#include "shell/win32/page_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "shell/accelerator.hpp"
#include "shell/bridge_limits.hpp"
#include "support/url/url.hpp"

namespace dovra::shell::win32 {

std::int64_t physical(double logical, unsigned dpi) {
  return std::llround(logical * dpi / kBaseDpi);
}

Size physical_size(double width, double height, unsigned dpi) {
  return {physical(width, dpi), physical(height, dpi)};
}

Position centre_in(Size outer, const Rect& area) {
  const std::int64_t free_x = area.right - area.left - outer.width;
  const std::int64_t free_y = area.bottom - area.top - outer.height;
  return {area.left + std::max<std::int64_t>(free_x / 2, 0),
          area.top + std::max<std::int64_t>(free_y / 2, 0)};
}

std::optional<Rgb> parse_colour(std::string_view text) {
  if (text.size() != 7 || text.front() != '#') return std::nullopt;
  std::uint8_t parts[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    unsigned value = 0;
    for (const char c : text.substr(1 + 2 * i, 2)) {
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    parts[i] = static_cast<std::uint8_t>(value);
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

namespace {

// Windows' virtual-key codes (winuser.h).
constexpr std::uint16_t kVkBack = 0x08, kVkTab = 0x09, kVkReturn = 0x0D, kVkEscape = 0x1B,
                        kVkSpace = 0x20, kVkPrior = 0x21, kVkNext = 0x22, kVkEnd = 0x23,
                        kVkHome = 0x24, kVkLeft = 0x25, kVkUp = 0x26, kVkRight = 0x27,
                        kVkDown = 0x28, kVkInsert = 0x2D, kVkDelete = 0x2E, kVkF1 = 0x70,
                        kVkOemPlus = 0xBB, kVkOemMinus = 0xBD;

struct NamedVirtualKey {
  std::string_view name;
  std::uint16_t key;
};
constexpr NamedVirtualKey kNamedVirtualKeys[] = {
    {"Space", kVkSpace},    {"Enter", kVkReturn},  {"Tab", kVkTab},       {"Escape", kVkEscape},
    {"Backspace", kVkBack}, {"Delete", kVkDelete}, {"Insert", kVkInsert}, {"Home", kVkHome},
    {"End", kVkEnd},        {"PageUp", kVkPrior},  {"PageDown", kVkNext}, {"Up", kVkUp},
    {"Down", kVkDown},      {"Left", kVkLeft},     {"Right", kVkRight},   {"Plus", kVkOemPlus},
    {"Minus", kVkOemMinus},
};
static_assert(std::size(kNamedVirtualKeys) == std::size(kNamedKeys),
              "every named key of the accelerators has a virtual key");

// Punctuation on the US layout: the unshifted character, the shifted one, and their key.
struct PunctuationKey {
  char plain, shifted;
  std::uint16_t key;
};
constexpr PunctuationKey kPunctuation[] = {
    {';', ':', 0xBA},  {'=', '+', 0xBB}, {',', '<', 0xBC},  {'-', '_', 0xBD},
    {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0},  {'[', '{', 0xDB},
    {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE},
};
// The shifted digits of the US layout, from 0 to 9.
constexpr std::string_view kShiftedDigits = ")!@#$%^&*(";

}  // namespace

std::optional<KeyChord> key_chord(const Accelerator& accelerator) {
  if (accelerator.super) return std::nullopt;
  KeyChord chord{accelerator.control, accelerator.shift, accelerator.alt, 0};
  const std::string_view key = accelerator.key;
  for (const auto& named : kNamedVirtualKeys) {
    if (key == named.name) {
      chord.virtual_key = named.key;
      return chord;
    }
  }
  if (key.size() >= 2 && key.size() <= 3 && key.front() == 'F') {
    int number = 0;
    for (const char c : key.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 24 || key[1] == '0') return std::nullopt;
    chord.virtual_key = static_cast<std::uint16_t>(kVkF1 + number - 1);
    return chord;
  }
  if (key.size() != 1) return std::nullopt;
  const char c = key.front();
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    chord.virtual_key = static_cast<std::uint16_t>(c);
    return chord;
  }
  if (c >= 'a' && c <= 'z') {
    chord.virtual_key = static_cast<std::uint16_t>(c - 'a' + 'A');
    return chord;
  }
  if (c == ' ') {
    chord.virtual_key = kVkSpace;
    return chord;
  }
  if (const auto digit = kShiftedDigits.find(c); digit != std::string_view::npos) {
    chord.shift = true;
    chord.virtual_key = static_cast<std::uint16_t>('0' + digit);
    return chord;
  }
  for (const auto& punctuation : kPunctuation) {
    if (c == punctuation.plain || c == punctuation.shifted) {
      chord.shift = chord.shift || c == punctuation.shifted;
      chord.virtual_key = punctuation.key;
      return chord;
    }
  }
  return std::nullopt;
}

std::string menu_label(std::string_view text, const std::optional<Accelerator>& accelerator) {
  std::string label;
  for (const char c : text) {
    if (c == '&') label += '&';
    label += c;
  }
  if (accelerator && key_chord(*accelerator)) {
    label += '\t';
    if (accelerator->control) label += "Ctrl+";
    if (accelerator->alt) label += "Alt+";
    if (accelerator->shift) label += "Shift+";
    label += accelerator->key;
  }
  return label;
}

bool is_reload_key(const KeyChord& chord) {
  constexpr std::uint16_t kVkF5 = kVkF1 + 4;
  return chord == KeyChord{false, false, false, kVkF5} ||
         chord == KeyChord{true, false, false, 'R'};
}

KeyUse key_use(const KeyPress& press, bool menu_binds) {
  const KeyChord& chord = press.chord;
  if (chord.control && chord.alt && press.right_alt && press.makes_character) return KeyUse::kNone;
  if (menu_binds) return KeyUse::kMenuItem;
  return is_reload_key(chord) ? KeyUse::kReload : KeyUse::kNone;
}

ResourceRoute resource_route(std::string_view request_url, const CustomProtocols& protocols,
                             bool https) {
  auto url = url::Url::parse(request_url);
  if (!url) return {};
  const std::string_view scheme = url->scheme();
  if (scheme != "http" && scheme != "https") return {};
  constexpr std::string_view kLocalhost = ".localhost";
  std::string_view host = url->hostname();
  if (!host.ends_with(kLocalhost)) return {};
  host.remove_suffix(kLocalhost.size());
  const bool asset = host == kAssetProtocol;
  if (!asset && (host.empty() || !protocols.contains(host))) return {};
  // One of the shell's hosts: served on the view's scheme and its default port, refused on any
  // other, never left to the network.
  if (scheme != (https ? "https" : "http") || url->port()) {
    return {ResourceRoute::Kind::kRefused, std::string(host), ""};
  }
  if (asset) return {ResourceRoute::Kind::kAsset, "", std::string(url->pathname())};
  return {ResourceRoute::Kind::kProtocol, std::string(host), ""};
}

std::optional<EditingKeyEvents> editing_key_events(std::string_view item) {
  static constexpr std::pair<std::string_view, std::string_view> kCommands[] = {
      {"Copy", "copy"},           {"Cut", "cut"},   {"Paste", "paste"},
      {"SelectAll", "selectAll"}, {"Undo", "undo"}, {"Redo", "redo"},
  };
  for (const auto& [name, command] : kCommands) {
    if (item == name) {
      return EditingKeyEvents{
          .key_down = fmt::format(R"({{"type":"rawKeyDown","commands":["{}"]}})", command),
          .key_up = R"({"type":"keyUp"})"};
    }
  }
  return std::nullopt;
}

bool refuses_navigation(std::string_view address, const CustomProtocols& protocols, bool https,
                        bool frame, std::string_view top_document) {
  const ResourceRoute route = resource_route(address, protocols, https);
  if (route.kind == ResourceRoute::Kind::kRefused) return true;
  if (!frame || route.kind == ResourceRoute::Kind::kNetwork) return false;
  const auto top = resource_route(top_document, protocols, https).kind;
  return top != ResourceRoute::Kind::kAsset && top != ResourceRoute::Kind::kProtocol;
}

std::string asset_page_url(std::string_view path, bool https) {
  std::string address = https ? "https://" : "http://";
  address.append(kAssetProtocol).append(".localhost/");
  if (path.starts_with('/')) path.remove_prefix(1);
  return address.append(path);
}

std::optional<PostedRequest> read_posted_request(std::string_view message) {
  const std::size_t dot = message.find('.');
  if (dot == 0 || dot > kMaxDocumentId || dot == std::string_view::npos) return std::nullopt;
  for (const char c : message.substr(0, dot)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  // Call ids are counted up from 1 by the glue: 16 digits are never reached.
  constexpr std::size_t kMaxDigits = 16;
  std::uint64_t id = 0;
  std::size_t at = dot + 1;
  while (at < message.size() && at - dot - 1 < kMaxDigits && message[at] >= '0' &&
         message[at] <= '9') {
    id = id * 10 + static_cast<std::uint64_t>(message[at] - '0');
    ++at;
  }
  if (at == dot + 1 || at >= message.size() || message[at] != ':') return std::nullopt;
  return PostedRequest{std::string(message.substr(0, dot)), id, at + 1};
}

std::string answer_message(std::string_view document, std::uint64_t id, const BridgeReply& reply) {
  std::string text = reply.value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  bool ok = reply.ok;
  if (text.size() > kMaxBridgeMessage) {
    ok = false;
    text = json::Value(kAnswerTooLarge).dump();
  }
  // Built by appending: g++ 12 at -O3 takes a concatenation with a literal in front for an
  // overlapping copy (-Wrestrict).
  std::string message;
  message.reserve(text.size() + document.size() + 24);
  message += 'a';
  message += document;
  message += '.';
  message += std::to_string(id);
  message += ok ? ":1" : ":0";
  message += text;
  return message;
}

std::string event_message(std::string_view message_json) {
  std::string message;
  message.reserve(message_json.size() + 1);
  message += 'e';
  return message.append(message_json);
}

std::string utf16_to_wtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  auto put = [&out](std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else {
      put(unit);  // an unpaired surrogate keeps its own three bytes
    }
  }
  return out;
}

}  // namespace dovra::shell::win32
