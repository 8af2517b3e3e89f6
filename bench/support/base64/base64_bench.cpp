/*
 * Times base64 encoding and decoding on a 300-byte and a 1 MiB input. Both directions start from
 * the same deterministic bytes, prepared before the timed loop, so only the codec call is
 * measured.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "support/base64/base64.hpp"

namespace {

std::vector<std::uint8_t> sample(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  // The shifted term breaks the 256-byte cycle of the product: byte 256 becomes 2, where byte 0 is
  // 0.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  return data;
}

void BM_Encode(benchmark::State& state) {
  const auto data = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(dovra::base64::encode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decode(benchmark::State& state) {
  const auto text = dovra::base64::encode(sample(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(dovra::base64::decode(text));
  // The rate counts characters read, not bytes produced: 300 bytes make 400 characters.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A signature file's size and a large text.
BENCHMARK(BM_Encode)->Arg(300)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(300)->Arg(1 << 20);

}  // namespace
