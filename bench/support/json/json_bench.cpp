// Strict reading of one object with many members, against nlohmann's own reader into the same
// ordered type: the time per member should stay flat as the object grows.
#include <benchmark/benchmark.h>

#include <string>

#include "support/json/json.hpp"

namespace {

std::string object_text(std::int64_t members) {
  std::string text = "{";
  for (std::int64_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

void BM_ParseStrictObject(benchmark::State& state) {
  const auto text = object_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dovra::json::parse_strict(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NlohmannOrderedObject(benchmark::State& state) {
  const auto text = object_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(dovra::json::Value::parse(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ParseStrictObject)->Arg(10)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_NlohmannOrderedObject)->Arg(10)->Arg(1000)->Arg(10000);

}  // namespace
