// URL parsing throughput: over every input of the web-platform-tests URL data (each against its
// base), and over a thousand ordinary https URLs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/url/url.hpp"

namespace {

using dovra::url::Url;

// The base is parsed ahead of time and held by value, so the timed loop passes a pointer to it and
// measures only the parse of `text`.
struct Input {
  std::string text;
  std::optional<Url> base;
};

std::vector<Input> wpt_inputs() {
  std::vector<Input> inputs;
  std::ifstream file(DOVRA_SOURCE_DIR "/tests/support/url/data/urltestdata.json");
  // With exceptions turned off, a missing file or malformed JSON gives a discarded value. That is
  // not an array, so the result is an empty list, which BM_ParseWptInputs reports as an error.
  const nlohmann::json data = nlohmann::json::parse(file, nullptr, false);
  if (!data.is_array()) return inputs;
  for (const nlohmann::json& item : data) {
    if (!item.is_object()) continue;
    // Each object must hold a string under "input"; `at` and `get` throw otherwise.
    Input input{item.at("input").get<std::string>(), std::nullopt};
    // A null or absent base leaves the input to be parsed on its own.
    if (item.contains("base") && item["base"].is_string()) {
      auto base = Url::parse(item["base"].get<std::string>());
      // An input whose base does not parse is dropped, so the item count can be lower than the
      // number of objects in the data.
      if (!base) continue;
      input.base = std::move(*base);
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

// A thousand URLs as a web application uses them, from a fixed pseudo-random sequence.
std::vector<std::string> https_inputs() {
  static constexpr const char* kHosts[] = {"dovra.app",
                                           "api.dovra.app",
                                           "cdn.example.com",
                                           "www.example.org",
                                           "static.assets.example.net",
                                           "login.service.example.io",
                                           "images.example.com"};
  static constexpr const char* kWords[] = {"api",    "v1",     "v2",     "users", "items",
                                           "search", "assets", "images", "docs",  "update",
                                           "index",  "page",   "static", "js",    "css"};
  static constexpr const char* kFiles[] = {"index.html", "app.js", "style.css", "logo.png",
                                           "data.json",  "",       "latest"};
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  std::vector<std::string> urls;
  for (int i = 0; i < 1000; ++i) {
    std::string url = "https://";
    url += kHosts[next(std::size(kHosts))];
    // About one URL in ten gets a port, from 8000 to 8999. Draws share one state, so adding or
    // reordering any of them changes all later URLs and makes timings incomparable with earlier
    // runs.
    if (next(10) == 0) {
      url += ':';
      url += std::to_string(8000 + next(1000));
    }
    const std::uint32_t depth = next(5);
    for (std::uint32_t d = 0; d < depth; ++d) {
      url += '/';
      url += kWords[next(std::size(kWords))];
    }
    // This slash is added even at depth 0, so with an empty file name the path is just "/".
    url += '/';
    url += kFiles[next(std::size(kFiles))];
    if (next(3) == 0) {
      url += "?id=";
      url += std::to_string(next(100000));
      url += "&q=";
      url += kWords[next(std::size(kWords))];
    }
    if (next(6) == 0) {
      url += "#section-";
      url += std::to_string(next(20));
    }
    urls.push_back(std::move(url));
  }
  return urls;
}

void BM_ParseWptInputs(benchmark::State& state) {
  const std::vector<Input> inputs = wpt_inputs();
  if (inputs.empty()) {
    state.SkipWithError("no URL test data in tests/support/url/data/urltestdata.json");
    return;
  }
  // Only the input texts count as bytes; the bases are left out.
  std::size_t bytes = 0;
  for (const Input& input : inputs) bytes += input.text.size();
  for (auto _ : state) {
    for (const Input& input : inputs) {
      auto url = Url::parse(input.text, input.base ? &*input.base : nullptr);
      // Keeps the compiler from discarding a parse whose result is otherwise unused.
      benchmark::DoNotOptimize(url);
    }
  }
  // One iteration parses the whole list, so the totals are multiplied by the list's size.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseWptInputs);

void BM_ParseHttpsUrls(benchmark::State& state) {
  const std::vector<std::string> inputs = https_inputs();
  std::size_t bytes = 0;
  for (const std::string& input : inputs) bytes += input.size();
  for (auto _ : state) {
    for (const std::string& input : inputs) {
      auto url = Url::parse(input);
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseHttpsUrls);

}  // namespace
