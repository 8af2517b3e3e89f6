// Reading the members of a JSON object the way the update service reads its settings block and
// release documents: a member may go by a second name (both at once is a duplicate), required
// members are missing with "missing field `name`", and wrong types give the JSON reader's
// "invalid type: ..., expected ..." text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.hpp"

namespace dovra::updater {

class Fields {
 public:
  // `object` must outlive the reader.
  explicit Fields(const json::Value& object) : object_(object) {}

  // The member under `name` or `alias`, nothing when absent; both present → "duplicate field".
  std::expected<const json::Value*, std::string> find(std::string_view name,
                                                      std::string_view alias = {}) const;

  // Optional members; `nullable` lets null count as absent.
  std::expected<std::optional<bool>, std::string> boolean(std::string_view name,
                                                          std::string_view alias = {}) const;
  std::expected<std::optional<std::string>, std::string> text(std::string_view name,
                                                              std::string_view alias = {},
                                                              bool nullable = false) const;
  std::expected<std::optional<std::vector<std::string>>, std::string> texts(
      std::string_view name, std::string_view alias = {}) const;

  // A required text member.
  std::expected<std::string, std::string> required_text(std::string_view name,
                                                        std::string_view alias = {}) const;

 private:
  const json::Value& object_;
};

std::string missing_field(std::string_view name);

}  // namespace dovra::updater
