// The store service: a burst of "set" calls through the page bridge (one file write expected
// after it), and saving a store of 10,000 keys beside a plain pretty dump and one write call.
// save_ratio.sh runs the save and its yardstick in one run and prints their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "config/config.hpp"
#include "services/store/store.hpp"
#include "shell/headless/headless_backend.hpp"

namespace dovra::store {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dovra-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary file beside `path`, written with one call and renamed over it; with `durable`,
// flushed to the disk before the rename and the folder after it, as replace_file does.
bool replace_plainly(const std::filesystem::path& path, std::string_view bytes, bool durable) {
  const auto temp = path.parent_path() / (path.filename().string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const bool flushed = !durable || ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || !flushed) return false;
  if (::rename(temp.c_str(), path.c_str()) != 0) return false;
  if (durable) {
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// The application with the store service, its placeholder page in main allowed every store
// command, file writes counted.
struct Bench {
  std::unique_ptr<shell::App> app;
  shell::HeadlessBackend* backend = nullptr;
  std::atomic<int> writes{0};

  // Without `flush`, saves skip the flushes of replace_file: only for telling their cost apart.
  // Stores may name the writer "uncached": the built-in one behind a function the store does not
  // recognise, so that every save lays out every entry.
  bool start(bool flush = true) {
    auto context = config::assemble(config::embedded_assets());
    if (!context) return false;
    for (const char* command : {"load", "set", "save"}) {
      context->permissions.access.allowed[std::string("plugin:store|") + command] = {
          shell::GrantEntry{{true, {}}, {"main"}, {}, std::nullopt}};
    }
    auto made = std::make_unique<shell::HeadlessBackend>();
    backend = made.get();
    auto built = shell::Builder().build(std::move(*context), std::move(made));
    if (!built) return false;
    app = std::move(*built);
    if (!backend->create_window(*app, *app->config().find_window("main"))) return false;
    StoreOptions options;
    options.writers["uncached"] = [](const Contents& contents) { return write_pretty(contents); };
    options.write_file = [this, flush](const std::filesystem::path& path,
                                       std::string_view bytes) -> std::expected<void, std::string> {
      ++writes;
      if (flush) return replace_file(path, bytes);
      if (!replace_plainly(path, bytes, false)) return std::unexpected("write failed");
      return {};
    };
    return app->register_service(std::make_unique<StoreService>(std::move(options))).has_value();
  }
  std::optional<json::Value> call(const std::string& command, json::Value args) {
    auto reply = backend->call(*app, "main", "plugin:store|" + command, std::move(args));
    if (!reply || !reply->ok) return std::nullopt;
    return reply->value;
  }
};

constexpr int kBurst = 10000;
constexpr int kKeys = 10000;

// 10,000 "set" calls on one store with the default 100 ms auto-save: the burst is written once.
void BM_SetBurst(benchmark::State& state) {
  TempDir dir;
  Bench bench;
  if (!bench.start()) return state.SkipWithError("no application");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = (dir.path() / ("burst" + std::to_string(round++) + ".json")).string();
    auto rid = bench.call("load", {{"path", path}});
    if (!rid) return state.SkipWithError("load failed");
    const int before = bench.writes;
    state.ResumeTiming();
    for (int i = 0; i < kBurst; ++i) {
      // The key is appended rather than `"k" + ...`, which g++ 12 at -O3 takes for an
      // overlapping copy.
      if (!bench.call("set", {{"rid", *rid},
                              {"key", std::string(1, 'k').append(std::to_string(i % 100))},
                              {"value", i}})) {
        return state.SkipWithError("set failed");
      }
    }
    state.PauseTiming();
    // Wait for the debounced write, then long enough for a second one to show.
    for (int i = 0; i < 1000 && bench.writes == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["writes_after_burst"] = bench.writes - before;
    state.ResumeTiming();
  }
  state.counters["calls"] = benchmark::Counter(static_cast<double>(kBurst) * state.iterations(),
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SetBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

json::Value entry_value(int i) {
  return {{"id", i},
          {"name", "item " + std::to_string(i)},
          {"price", i * 0.25},
          {"tags", json::Value::array({"a", "b"})},
          {"done", i % 2 == 0}};
}

enum class Save { kUnchanged, kOneChanged, kUncached };

// "save" of a store of 10,000 keys: pretty writer, temporary file, fsync, rename. The store is
// unchanged since its last save, has one key changed before each, or lays out every entry anew.
void save_ten_thousand_keys(benchmark::State& state, bool flush, Save kind = Save::kUnchanged) {
  TempDir dir;
  Bench bench;
  if (!bench.start(flush)) return state.SkipWithError("no application");
  json::Value options = {{"autoSave", false}};
  if (kind == Save::kUncached) options["serializeFnName"] = "uncached";
  auto rid =
      bench.call("load", {{"path", (dir.path() / "big.json").string()}, {"options", options}});
  if (!rid) return state.SkipWithError("load failed");
  for (int i = 0; i < kKeys; ++i) {
    if (!bench.call(
            "set",
            {{"rid", *rid}, {"key", "key" + std::to_string(i)}, {"value", entry_value(i)}})) {
      return state.SkipWithError("set failed");
    }
  }
  int changed = 0;
  for (auto _ : state) {
    if (kind == Save::kOneChanged) {
      const int i = changed++ % kKeys;
      json::Value value = entry_value(i + changed);
      if (!bench.call("set", {{"rid", *rid}, {"key", "key" + std::to_string(i)}, {"value", value}}))
        return state.SkipWithError("set failed");
    }
    if (!bench.call("save", {{"rid", *rid}})) return state.SkipWithError("save failed");
  }
}
void BM_SaveTenThousandKeys(benchmark::State& state) {
  save_ten_thousand_keys(state, true);
}
BENCHMARK(BM_SaveTenThousandKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same save with the file written and renamed but neither flushed.
void BM_SaveTenThousandKeysUnflushed(benchmark::State& state) {
  save_ten_thousand_keys(state, false);
}
BENCHMARK(BM_SaveTenThousandKeysUnflushed)->Unit(benchmark::kMillisecond)->UseRealTime();

// One "set" and then "save": only the changed entry is laid out again.
void BM_SetOneAndSaveTenThousandKeys(benchmark::State& state) {
  save_ten_thousand_keys(state, true, Save::kOneChanged);
}
BENCHMARK(BM_SetOneAndSaveTenThousandKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every entry laid out at every save, as with a writer of the page's choosing.
void BM_SaveTenThousandKeysUncached(benchmark::State& state) {
  save_ten_thousand_keys(state, true, Save::kUncached);
}
BENCHMARK(BM_SaveTenThousandKeysUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same without the service: the pretty writer and the atomic replacement.
void BM_WritePrettyAndReplace(benchmark::State& state) {
  TempDir dir;
  Contents contents;
  for (int i = 0; i < kKeys; ++i) contents.emplace("key" + std::to_string(i), entry_value(i));
  for (auto _ : state) {
    auto bytes = write_pretty(contents);
    if (!bytes || !replace_file(dir.path() / "big.json", *bytes)) {
      return state.SkipWithError("save failed");
    }
  }
}
BENCHMARK(BM_WritePrettyAndReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick: nlohmann's pretty dump of the same object and one write call, no flush.
void BM_NlohmannDumpAndWrite(benchmark::State& state) {
  TempDir dir;
  json::Value object = json::Value::object();
  for (int i = 0; i < kKeys; ++i) object["key" + std::to_string(i)] = entry_value(i);
  const auto file = dir.path() / "big.json";
  for (auto _ : state) {
    const std::string bytes = object.dump(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return state.SkipWithError("write failed");
    }
    ::close(fd);
  }
}
BENCHMARK(BM_NlohmannDumpAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The yardstick with the save's durability: temporary file, fsync, rename, fsync of the folder.
void BM_NlohmannDumpAndDurableReplace(benchmark::State& state) {
  TempDir dir;
  json::Value object = json::Value::object();
  for (int i = 0; i < kKeys; ++i) object["key" + std::to_string(i)] = entry_value(i);
  const auto file = dir.path() / "big.json";
  for (auto _ : state) {
    if (!replace_plainly(file, object.dump(2), true)) return state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_NlohmannDumpAndDurableReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

// The serializers alone.
void BM_WritePrettyOnly(benchmark::State& state) {
  Contents contents;
  for (int i = 0; i < kKeys; ++i) contents.emplace("key" + std::to_string(i), entry_value(i));
  for (auto _ : state) benchmark::DoNotOptimize(write_pretty(contents));
}
BENCHMARK(BM_WritePrettyOnly)->Unit(benchmark::kMillisecond);

// The kept texts laid out anew (as at a store's first save) and copied together.
void BM_PrettyTextAllStaleOnly(benchmark::State& state) {
  Contents contents;
  for (int i = 0; i < kKeys; ++i) contents.emplace("key" + std::to_string(i), entry_value(i));
  PrettyText text;
  for (auto _ : state) {
    text.forget();
    benchmark::DoNotOptimize(text.write(contents));
  }
}
BENCHMARK(BM_PrettyTextAllStaleOnly)->Unit(benchmark::kMillisecond);

// The kept texts, none stale, copied together.
void BM_PrettyTextNoneStaleOnly(benchmark::State& state) {
  Contents contents;
  for (int i = 0; i < kKeys; ++i) contents.emplace("key" + std::to_string(i), entry_value(i));
  PrettyText text;
  if (!text.write(contents)) return state.SkipWithError("write failed");
  for (auto _ : state) benchmark::DoNotOptimize(text.write(contents));
}
BENCHMARK(BM_PrettyTextNoneStaleOnly)->Unit(benchmark::kMillisecond);

// The library's dump of the very trees the store holds, taken over in the map's order: the same
// memory to walk as write_pretty has, without sorting nested keys.
void BM_NlohmannDumpOfStoreTreesOnly(benchmark::State& state) {
  Contents contents;
  for (int i = 0; i < kKeys; ++i) contents.emplace("key" + std::to_string(i), entry_value(i));
  json::Value object = json::Value::object();
  auto& members = object.get_ref<json::Value::object_t&>();
  members.reserve(contents.size());
  for (auto& [key, value] : contents) members.emplace_back(key, std::move(value));
  for (auto _ : state) benchmark::DoNotOptimize(object.dump(2));
}
BENCHMARK(BM_NlohmannDumpOfStoreTreesOnly)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpOnly(benchmark::State& state) {
  json::Value object = json::Value::object();
  for (int i = 0; i < kKeys; ++i) object["key" + std::to_string(i)] = entry_value(i);
  for (auto _ : state) benchmark::DoNotOptimize(object.dump(2));
}
BENCHMARK(BM_NlohmannDumpOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovra::store
