// The cost of the access decision that every page call pays, and of whole bridge round trips on
// the headless backend. The decision's goal is under 200 ns per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "config/config.hpp"
#include "shell/access.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

namespace dovra::shell {
namespace {

constexpr ServedOrigins kBothForms{.localhost_hosts = true, .custom_schemes = true};

AppContext context() {
  auto assembled = config::assemble(config::embedded_assets());
  if (!assembled) {
    std::cerr << assembled.error() << '\n';
    std::abort();
  }
  return std::move(*assembled);
}

void find_grants(benchmark::State& state, std::string_view command, const RequestOrigin& origin,
                 bool admitted) {
  const AppContext ctx = context();
  CustomProtocols protocols;
  AccessAuthority authority(ctx.permissions.access, protocols, kBothForms);
  if (authority.find_grants(command, "main", "main", origin).has_value() != admitted) {
    state.SkipWithError("unexpected access decision");
    return;
  }
  for (auto _ : state) {
    auto grants = authority.find_grants(command, "main", "main", origin);
    benchmark::DoNotOptimize(grants);
  }
}

const RequestOrigin kLocal{true, {}};
const RequestOrigin kWebApp{false, "https://dovra.app/"};

void BM_FindGrantsAdmitted(benchmark::State& state) {
  find_grants(state, "plugin:window|title", kLocal, true);
}
BENCHMARK(BM_FindGrantsAdmitted);

// Not in the table at all.
void BM_FindGrantsRefusedName(benchmark::State& state) {
  find_grants(state, "plugin:window|set_title", kLocal, false);
}
BENCHMARK(BM_FindGrantsRefusedName);

// In the table, but the remote web application's origin matches no entry.
void BM_FindGrantsRefusedOrigin(benchmark::State& state) {
  find_grants(state, "plugin:window|title", kWebApp, false);
}
BENCHMARK(BM_FindGrantsRefusedOrigin);

void BM_ClassifyOrigin(benchmark::State& state, std::string_view text) {
  CustomProtocols protocols;
  AccessAuthority authority(AccessTable{}, protocols, kBothForms);
  for (auto _ : state) {
    auto parsed = url::Url::parse(text);
    auto origin = authority.classify_origin(*parsed, "http");
    benchmark::DoNotOptimize(origin);
  }
}
BENCHMARK_CAPTURE(BM_ClassifyOrigin, placeholder, "http://dovra-asset.localhost/index.html");
BENCHMARK_CAPTURE(BM_ClassifyOrigin, web_app, "https://dovra.app/");

// A whole request on the headless backend: key check, origin, decision and the reply.
void round_trip(benchmark::State& state, std::string_view page_url, std::string_view command,
                bool ok) {
  auto backend = std::make_unique<HeadlessBackend>();
  HeadlessBackend* headless = backend.get();
  auto app = Builder().build(context(), std::move(backend));
  if (!app) {
    state.SkipWithError(app.error().c_str());
    return;
  }
  WindowSettings window = *(*app)->config().find_window("main");
  if (!headless->create_window(**app, window)) {
    state.SkipWithError("no window");
    return;
  }
  headless->load("main", std::string(page_url));
  for (auto _ : state) {
    auto reply = headless->call(**app, "main", std::string(command), json::Value::object());
    if (!reply || reply->ok != ok) {
      state.SkipWithError("unexpected reply");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
}

void BM_RoundTripRefused(benchmark::State& state) {
  round_trip(state, "https://dovra.app/", "plugin:store|get", false);
}
BENCHMARK(BM_RoundTripRefused);

// Admitted and answered on the main thread.
void BM_RoundTripWindowTitle(benchmark::State& state) {
  round_trip(state, "http://dovra-asset.localhost/index.html", "plugin:window|title", true);
}
BENCHMARK(BM_RoundTripWindowTitle);

// Admitted and answered from the async runtime through the main loop.
void BM_RoundTripAppVersion(benchmark::State& state) {
  round_trip(state, "http://dovra-asset.localhost/index.html", "plugin:app|version", true);
}
BENCHMARK(BM_RoundTripAppVersion);

}  // namespace
}  // namespace dovra::shell
