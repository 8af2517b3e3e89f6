// A store's file, written and read back: the input is a JSON object whose members are set into a
// store's contents. A value the store takes must come back from its own file unchanged; a value it
// refuses must be one whose file its reader would refuse. The text kept entry by entry must be
// the full writer's text through a round of changes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/store/store_file.hpp"

namespace {

using namespace dovra;

// Deeper inputs are cut off before the JSON library sees them: far past what a store holds.
constexpr int kInputDepth = 300;

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kInputDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// JSON cannot hold infinities or NaN: the writer writes null for them.
bool all_finite(const json::Value& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  for (const auto& child : value) {
    if (!all_finite(child)) return false;
  }
  return true;
}

// The whole text and the kept text agree, and read back as the contents.
void check_file(const store::Contents& contents, store::PrettyText& kept) {
  auto full = store::write_pretty(contents);
  if (!full) std::abort();
  auto incremental = kept.write(contents);
  if (!incremental || *incremental != *full) std::abort();
  auto read = store::read_json(*full);
  if (!read || read->size() != contents.size()) std::abort();
  // Nested objects come back with their members in byte order, as the file lays them out.
  for (const auto& [key, value] : contents) {
    auto found = read->find(key);
    if (found == read->end() || nlohmann::json(found->second) != nlohmann::json(value)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (too_deep(text)) return 0;
  const json::Value input = json::Value::parse(text, nullptr, false);
  if (!input.is_object()) return 0;

  store::Contents contents;
  store::PrettyText kept;
  for (auto it = input.begin(); it != input.end(); ++it) {
    if (!all_finite(it.value())) continue;
    const bool storable = store::check_storable(it.value()).has_value();
    auto alone = store::write_pretty({{it.key(), it.value()}});
    if (!alone) std::abort();
    if (store::read_json(*alone).has_value() != storable) std::abort();
    if (!storable) continue;
    const bool added = !contents.contains(it.key());
    contents.insert_or_assign(it.key(), it.value());
    kept.changed(it.key(), added);
  }
  check_file(contents, kept);

  // A round of changes: every other key removed, the rest wrapped one level deeper where that
  // still fits, and a new key.
  bool drop = false;
  for (auto it = input.begin(); it != input.end(); ++it) {
    auto found = contents.find(it.key());
    if (found == contents.end()) continue;
    drop = !drop;
    if (drop) {
      contents.erase(found);
      kept.removed(it.key());
      continue;
    }
    json::Value wrapped = json::Value::array({found->second});
    if (!store::check_storable(wrapped)) continue;
    found->second = std::move(wrapped);
    kept.changed(it.key(), false);
  }
  const bool added = contents.insert_or_assign("\xE2\x82\xAC new", json::Value{{"n", 1}}).second;
  kept.changed("\xE2\x82\xAC new", added);
  check_file(contents, kept);
  return 0;
}
