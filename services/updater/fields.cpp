/*
 * Looks up members of one JSON object and turns them into typed values, with failures as message
 * text. The typed readers build on find, which tells an absent member (a null pointer) from one
 * given under both names (an error). They pass that error on, give an empty optional for an absent
 * member and a type error for a wrong kind. No state changes between calls, so members can be read
 * in any order.
 */
#include "services/updater/fields.hpp"

#include <fmt/format.h>

namespace dovra::updater {

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::expected<const json::Value*, std::string> Fields::find(std::string_view name,
                                                            std::string_view alias) const {
  const json::Value* found = nullptr;
  if (auto it = object_.find(name); it != object_.end()) found = &*it;
  if (!alias.empty()) {
    if (auto it = object_.find(alias); it != object_.end()) {
      // Presence alone counts, so two null members are duplicates too; the message gives `name`,
      // not the alias.
      if (found != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", name));
      found = &*it;
    }
  }
  return found;
}

std::expected<std::optional<bool>, std::string> Fields::boolean(std::string_view name,
                                                                std::string_view alias) const {
  auto member = find(name, alias);
  if (!member) return std::unexpected(member.error());
  // Only an absent member is empty here; a JSON null goes on to the type error.
  if (*member == nullptr) return std::optional<bool>{};
  if (!(*member)->is_boolean()) {
    return std::unexpected(json::type_mismatch(**member, "a boolean"));
  }
  return (*member)->get<bool>();
}

std::expected<std::optional<std::string>, std::string> Fields::text(std::string_view name,
                                                                    std::string_view alias,
                                                                    bool nullable) const {
  auto member = find(name, alias);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr || (nullable && (*member)->is_null())) {
    return std::optional<std::string>{};
  }
  if (!(*member)->is_string()) return std::unexpected(json::type_mismatch(**member, "a string"));
  return (*member)->get<std::string>();
}

std::expected<std::optional<std::vector<std::string>>, std::string> Fields::texts(
    std::string_view name, std::string_view alias) const {
  auto member = find(name, alias);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr) return std::optional<std::vector<std::string>>{};
  if (!(*member)->is_array()) return std::unexpected(json::type_mismatch(**member, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **member) {
    // One wrong item fails the whole list, while an empty array gives an empty vector, distinct
    // from an absent member.
    if (!item.is_string()) return std::unexpected(json::type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::string, std::string> Fields::required_text(std::string_view name,
                                                              std::string_view alias) const {
  // `nullable` stays false, so null is a type error rather than a missing field.
  auto value = text(name, alias);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(missing_field(name));
  return std::move(**value);
}

}  // namespace dovra::updater
