// How long one "menu|new" takes to build a menu whose items are all given inline, as a page sends
// it through the bridge on the headless backend. The build runs on the main thread, so it must
// grow linearly with the number of items; the fitted complexity is printed after the runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "config/config.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

namespace dovra::shell {
namespace {

HeadlessBackend::Started start() {
  auto context = config::assemble(config::embedded_assets());
  if (!context) {
    std::cerr << context.error() << '\n';
    std::abort();
  }
  auto started = HeadlessBackend::start_app(std::move(*context));
  if (!started) {
    std::cerr << started.error() << '\n';
    std::abort();
  }
  return std::move(*started);
}

// A menu of `count` plain items, each with an id, a text and an accelerator, as a page would
// write them.
json::Value inline_menu(std::int64_t count) {
  json::Value items = json::Value::array();
  for (std::int64_t i = 0; i < count; ++i) {
    items.push_back({{"kind", "MenuItem"},
                     {"id", "item-" + std::to_string(i)},
                     {"text", "Item number " + std::to_string(i)},
                     {"accelerator", "CmdOrCtrl+Shift+F5"}});
  }
  return {{"kind", "Menu"}, {"items", std::move(items)}};
}

void BM_MenuNewInlineItems(benchmark::State& state) {
  auto started = start();
  const json::Value args = inline_menu(state.range(0));
  auto webview = started.app->find_webview("main");
  for (auto _ : state) {
    state.PauseTiming();
    json::Value sent = args;
    state.ResumeTiming();
    auto reply = started.backend->call(*started.app, "main", "plugin:menu|new", std::move(sent));
    state.PauseTiming();
    if (!reply || !reply->ok) {
      state.SkipWithError("the menu was not built");
      break;
    }
    // The nodes go before the next build, outside the measured time.
    webview->resources().clear();
    state.ResumeTiming();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MenuNewInlineItems)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
}  // namespace dovra::shell
