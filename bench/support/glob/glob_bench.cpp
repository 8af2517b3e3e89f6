/*
 * Times glob matching for a literal that matches, a literal that does not, and a pattern with
 * classes and wildcards. Each pattern is compiled once before the loop, so the figures cover
 * matching alone.
 */
#include "support/glob/glob.hpp"

#include <string>

#include <benchmark/benchmark.h>

namespace {

// The access check matches window labels against the literal pattern "main" on every request.
void BM_LiteralMain(benchmark::State& state) {
  const auto pattern = dovra::glob::Pattern::compile("main");
  std::string label = "main";
  for (auto _ : state) {
    // Makes the compiler assume the label may have changed, so the match cannot be computed once
    // and reused across iterations.
    benchmark::DoNotOptimize(label);
    benchmark::DoNotOptimize(pattern->matches(label));
  }
}
BENCHMARK(BM_LiteralMain);

void BM_LiteralMiss(benchmark::State& state) {
  const auto pattern = dovra::glob::Pattern::compile("main");
  std::string label = "settings";
  for (auto _ : state) {
    benchmark::DoNotOptimize(label);
    benchmark::DoNotOptimize(pattern->matches(label));
  }
}
BENCHMARK(BM_LiteralMiss);

void BM_Wildcards(benchmark::State& state) {
  // By the usual glob rules the star must take "in-window", past the first hyphen, since "w" is no
  // digit; "-42" then fits the rest.
  const auto pattern = dovra::glob::Pattern::compile("m[a-z]*-[0-9]?");
  std::string label = "main-window-42";
  for (auto _ : state) {
    benchmark::DoNotOptimize(label);
    benchmark::DoNotOptimize(pattern->matches(label));
  }
}
BENCHMARK(BM_Wildcards);

}  // namespace
