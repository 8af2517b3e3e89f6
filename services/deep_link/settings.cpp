/*
 * Reads the deep-link block of the configuration into Settings and checks its shape on the way.
 * parse_settings walks the desktop and mobile parts and hands each entry to protocol_entry or
 * associated_domain, which use strings and text for the list and string fields. The first wrong
 * value ends the whole parse with a message saying what was wrong, and no partly filled Settings
 * is returned. Unknown keys are ignored.
 */
#include "services/deep_link/settings.hpp"

#include <fmt/format.h>

namespace dovra::deep_link {

namespace {

using Error = std::unexpected<std::string>;

// The default case catches the number types, which the JSON library keeps apart as signed,
// unsigned and floating-point.
std::string kind(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "a boolean";
    case json::Value::value_t::string:
      return "a string";
    case json::Value::value_t::array:
      return "a list";
    case json::Value::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// An optional list of strings under `key`.
std::expected<std::vector<std::string>, std::string> strings(const json::Value& object,
                                                             std::string_view key,
                                                             std::string_view where) {
  std::vector<std::string> out;
  auto it = object.find(key);
  // A missing key means an empty list, but an explicit null goes on to the type check and is
  // refused.
  if (it == object.end()) return out;
  if (!it->is_array()) {
    return Error(
        fmt::format("`{}` of {} must be a list of strings, not {}", key, where, kind(*it)));
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return Error(
          fmt::format("`{}` of {} must hold strings only, not {}", key, where, kind(item)));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Unlike strings, takes null for a missing key. Success with an empty optional means "not given";
// a failure means the wrong type.
std::expected<std::optional<std::string>, std::string> text(const json::Value& object,
                                                            std::string_view key,
                                                            std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return Error(fmt::format("`{}` of {} must be a string, not {}", key, where, kind(*it)));
  }
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<ProtocolEntry, std::string> protocol_entry(const json::Value& value) {
  constexpr std::string_view kWhere = "a desktop protocol entry";
  if (!value.is_object()) {
    return Error(fmt::format("a desktop protocol entry must be an object, not {}", kind(value)));
  }
  ProtocolEntry entry;
  auto schemes = strings(value, "schemes", kWhere);
  // An error from any field returns at once, so the entry is dropped as a whole.
  if (!schemes) return Error(schemes.error());
  entry.schemes = std::move(*schemes);
  auto domains = strings(value, "domains", kWhere);
  if (!domains) return Error(domains.error());
  entry.domains = std::move(*domains);
  auto name = text(value, "name", kWhere);
  if (!name) return Error(name.error());
  entry.name = std::move(*name);
  auto role = text(value, "role", kWhere);
  if (!role) return Error(role.error());
  entry.role = std::move(*role);
  return entry;
}

std::expected<AssociatedDomain, std::string> associated_domain(const json::Value& value) {
  constexpr std::string_view kWhere = "a mobile entry";
  if (!value.is_object()) {
    return Error(fmt::format("a mobile entry must be an object, not {}", kind(value)));
  }
  AssociatedDomain entry;
  auto host = text(value, "host", kWhere);
  if (!host) return Error(host.error());
  // The check above was for the type, this one is for presence: a missing and a null host both end
  // here, while an empty string passes.
  if (!*host) return Error(std::string("a mobile entry lacks its `host`"));
  entry.host = std::move(**host);
  struct List {
    std::string_view key;
    std::vector<std::string>* out;
  };
  // Ties each JSON key to the field it fills, so the five lists share one check. The pointers lead
  // into entry, which outlives the loop.
  for (const List list :
       {List{"scheme", &entry.scheme}, List{"path", &entry.path},
        List{"pathPattern", &entry.path_pattern}, List{"pathPrefix", &entry.path_prefix},
        List{"pathSuffix", &entry.path_suffix}}) {
    auto read = strings(value, list.key, kWhere);
    if (!read) return Error(read.error());
    *list.out = std::move(*read);
  }
  // A missing or null appLink leaves app_link empty, which stays distinct from false.
  if (auto it = value.find("appLink"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Error(fmt::format("`appLink` of a mobile entry must be a boolean, not {}", kind(*it)));
    }
    entry.app_link = it->get<bool>();
  }
  return entry;
}

}  // namespace

std::expected<std::optional<Settings>, std::string> parse_settings(const json::Value& block) {
  // Null succeeds with an empty optional, which a caller can tell from a block {} that gives
  // Settings with two empty lists.
  if (block.is_null()) return std::optional<Settings>{};
  if (!block.is_object()) {
    return Error(fmt::format("the settings must be an object, not {}", kind(block)));
  }
  Settings settings;
  if (auto desktop = block.find("desktop"); desktop != block.end()) {
    if (desktop->is_object()) {
      // A lone object is read as a list of one: {"schemes": ["myapp"]} and [{"schemes":
      // ["myapp"]}] give the same result.
      auto entry = protocol_entry(*desktop);
      if (!entry) return Error(entry.error());
      settings.desktop.push_back(std::move(*entry));
    } else if (desktop->is_array()) {
      for (const auto& item : *desktop) {
        auto entry = protocol_entry(item);
        if (!entry) return Error(entry.error());
        settings.desktop.push_back(std::move(*entry));
      }
    } else {
      return Error(
          fmt::format("`desktop` must be a protocol entry or a list of protocol entries, not {}",
                      kind(*desktop)));
    }
  }
  if (auto mobile = block.find("mobile"); mobile != block.end()) {
    // There is no single-object form here, and an explicit null is refused as well. To have no
    // entries, leave the key out or give an empty list.
    if (!mobile->is_array()) {
      return Error(fmt::format("`mobile` must be a list of entries, not {}", kind(*mobile)));
    }
    for (const auto& item : *mobile) {
      auto entry = associated_domain(item);
      if (!entry) return Error(entry.error());
      settings.mobile.push_back(std::move(*entry));
    }
  }
  return std::optional<Settings>(std::move(settings));
}

}  // namespace dovra::deep_link
