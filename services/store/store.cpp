/*
 * Keeps key-value stores in memory, one per file path, and writes them to disk on request, after a
 * delay or at exit. The load command finds or builds a Store and enters it in the resource table
 * and the path map of ServiceState; commands on its contents reach it by its id. A change updates
 * the contents, sends an event and may start a delayed save. Once a store is shared, its own lock
 * comes before the path map's. setup must run before stores are used, as it supplies the host and
 * any missing timer or file writer.
 */
#include "services/store/store.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace dovra::store {

using shell::Call;
using shell::CommandResult;
using shell::ResourceId;

struct ServiceState {
  shell::ServiceHost* host = nullptr;
  std::string identifier;  // the application's, which names its data folder
  StoreOptions options;
  std::mutex map_mutex;                                 // taken after a store's lock, never before
  std::map<std::string, ResourceId, std::less<>> open;  // resolved path -> store id
};

namespace {

// Timers on the application's async runtime; each timer lives on a strand of its own so that
// cancelling it from another thread is safe.
Scheduler runtime_scheduler(asio::io_context& context) {
  return [&context](std::chrono::milliseconds delay,
                    std::function<void()> task) -> std::function<void()> {
    auto strand = asio::make_strand(context);
    auto timer = std::make_shared<asio::steady_timer>(strand, delay);
    // The handler owns the timer, which lives until it has fired or been cancelled; after that the
    // weak pointer in the cancel step finds nothing.
    timer->async_wait([timer, task = std::move(task)](const asio::error_code& error) {
      if (!error) task();
    });
    return [strand, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      // Cancelling is only posted, so a task may still run after the cancel step has returned.
      // trigger_auto_save guards against that with its generation number.
      asio::post(strand, [weak] {
        if (auto held = weak.lock()) held->cancel();
      });
    };
  };
}

// target finds the function only when the Writer holds a plain function pointer of exactly this
// type. The same function wrapped in a lambda would not be recognised, and save would then call it
// for the whole text.
bool is_write_pretty(const Writer& writer) {
  using Function = std::expected<std::string, std::string> (*)(const Contents&);
  const Function* function = writer.target<Function>();
  return function != nullptr && *function == &write_pretty;
}

void merge(Contents& into, Contents from) {
  // Values in from win over those already there: {a:1, b:2} with {b:3} gives {a:1, b:3}. They can
  // be moved out because from is passed by value.
  for (auto& [key, value] : from) into.insert_or_assign(key, std::move(value));
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_store_path(std::string_view identifier,
                                                                     std::string_view path) {
  const std::filesystem::path given(path);
  // An absolute path is taken as given. "settings.json" with identifier "com.example.app" becomes
  // com.example.app/settings.json under the roaming folder.
  if (given.is_absolute()) return given;
  auto roaming = platform::current().known_folder(platform::KnownFolder::kRoamingAppData);
  if (!roaming) return std::unexpected("unknown path");
  return *roaming / identifier / given;
}

// ---- the store ----

Store::Store(std::shared_ptr<ServiceState> state, std::filesystem::path path, Contents contents,
             std::optional<Contents> defaults, Writer writer, Reader reader,
             std::optional<std::chrono::milliseconds> auto_save)
    : state_(std::move(state)),
      path_(std::move(path)),
      path_text_(path_.string()),
      defaults_(std::move(defaults)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      auto_save_(auto_save),
      contents_(std::move(contents)) {
  // text_ exists only when the writer is write_pretty; with another writer it stays empty and save
  // calls that writer.
  if (is_write_pretty(writer_)) text_.emplace();
}

// Called with the store's lock held; takes the map's lock on top to look up the id, and lets it go
// before sending the event. A null value means the key is gone.
void Store::emit_change(const std::string& key, const json::Value* value) {
  if (state_->host == nullptr) return;
  json::Value resource_id;
  {
    std::lock_guard map_lock(state_->map_mutex);
    if (auto it = state_->open.find(path_text_); it != state_->open.end()) resource_id = it->second;
  }
  json::Value payload = json::Value::object();
  payload["path"] = path_text_;
  payload["resourceId"] = std::move(resource_id);
  payload["key"] = key;
  payload["value"] = value != nullptr ? *value : json::Value();
  // Tells a stored null from a removed key, since both send null as value.
  payload["exists"] = value != nullptr;
  state_->host->emit(kChangeEvent, payload);
}

std::expected<void, std::string> Store::set(const std::string& key, json::Value value) {
  // Checked before the lock and before the key is created, so a refused value leaves no trace.
  if (auto storable = check_storable(value); !storable) return storable;
  {
    std::lock_guard lock(mutex_);
    auto [slot, added] = contents_.try_emplace(key);
    slot->second = std::move(value);
    if (text_) text_->changed(key, added);
    emit_change(key, &slot->second);
  }
  // Runs after the lock is released, because with a delay of zero it calls save, which takes the
  // same lock.
  trigger_auto_save();
  return {};
}

std::pair<json::Value, bool> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = contents_.find(key);
  if (it == contents_.end()) return {json::Value(), false};
  return {it->second, true};
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return contents_.contains(key);
}

bool Store::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    // A key that is not there sends no event and starts no save.
    if (contents_.erase(key) == 0) return false;
    if (text_) text_->removed(key);
    emit_change(key, nullptr);
  }
  trigger_auto_save();
  return true;
}

void Store::clear() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : contents_) emit_change(key, nullptr);
    contents_.clear();
    if (text_) text_->forget();
  }
  trigger_auto_save();
}

void Store::reset() {
  if (!defaults_) return clear();
  {
    std::lock_guard lock(mutex_);
    // With contents {a:1, b:2} and defaults {a:1, c:3}, this loop reports b as removed and the
    // next one reports c with 3; a is unchanged and sends nothing.
    for (const auto& [key, value] : contents_) {
      auto fallback = defaults_->find(key);
      if (fallback == defaults_->end()) {
        emit_change(key, nullptr);
      } else if (fallback->second != value) {
        emit_change(key, &fallback->second);
      }
    }
    for (const auto& [key, value] : *defaults_) {
      if (!contents_.contains(key)) emit_change(key, &value);
    }
    // Copied, not moved, so that a later reset still has the defaults.
    contents_ = *defaults_;
    if (text_) text_->forget();
  }
  trigger_auto_save();
}

json::Value Store::keys() const {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::array();
  for (const auto& [key, value] : contents_) out.push_back(key);
  return out;
}

json::Value Store::values() const {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::array();
  for (const auto& [key, value] : contents_) out.push_back(value);
  return out;
}

json::Value Store::entries() const {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::array();
  for (const auto& [key, value] : contents_) out.push_back(json::Value::array({key, value}));
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return contents_.size();
}

std::expected<void, std::string> Store::reload(bool ignore_defaults) {
  // The file is read and parsed before the lock is taken, so other calls are not held up. A
  // missing file is reported but does not set keep_file_, as there is nothing to keep.
  auto bytes = read_file(path_);
  if (!bytes) {
    if (!bytes.error().missing) {
      // There but unreadable: what it holds may not be written over.
      std::lock_guard lock(mutex_);
      keep_file_ = true;
    }
    return std::unexpected(std::move(bytes.error().message));
  }
  auto read = reader_(*bytes);
  std::lock_guard lock(mutex_);
  if (!read) {
    keep_file_ = true;
    return std::unexpected(fmt::format("Failed to deserialize store. {}", read.error()));
  }
  keep_file_ = false;
  // With ignore_defaults the file's contents replace the map; otherwise keys found only in memory
  // stay. Neither way sends change events or starts a save.
  if (ignore_defaults) {
    contents_ = std::move(*read);
  } else {
    merge(contents_, std::move(*read));
  }
  if (text_) text_->forget();
  return {};
}

// Tells the caller whether a wait was outstanding, which release uses to decide if anything is
// left to save. Dropping pending_ makes a task that has already started find no match and return.
bool Store::cancel_pending() {
  std::lock_guard lock(pending_mutex_);
  if (!pending_) return false;
  pending_->cancel();
  pending_.reset();
  return true;
}

std::expected<void, std::string> Store::save() {
  // A save now covers what a waiting one would have written. It comes before the store's lock so
  // that the two locks are not held together.
  cancel_pending();
  std::lock_guard lock(mutex_);
  const auto folder = path_.parent_path();
  // The root is tested separately because its parent path is itself, not empty.
  if (folder.empty() || path_ == path_.root_path()) return std::unexpected("invalid store path");
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  // The kept texts lay out only what changed; a writer the page named makes the whole text.
  std::string written;
  // A writer's text is stored in written, outside the lambda, because only a view of it is
  // returned.
  auto bytes = [&]() -> std::expected<std::string_view, std::string> {
    if (text_) return text_->write(contents_);
    auto made = writer_(contents_);
    if (!made) return std::unexpected(std::move(made.error()));
    written = std::move(*made);
    return written;
  }();
  if (!bytes) return std::unexpected(fmt::format("Failed to serialize store. {}", bytes.error()));
  // Comes after the text has been made, so a failed serialization leaves the old file where it
  // was. If keeping it aside fails, nothing is written and the flag stays for the next try.
  if (keep_file_) {
    // The file that could not be read may hold what its owner wants back: it goes aside, never
    // under the new contents.
    auto kept = keep_unreadable(path_, std::chrono::system_clock::now());
    if (!kept) {
      return std::unexpected(
          fmt::format("could not keep the unreadable store file aside: {}", kept.error()));
    }
    keep_file_ = false;
  }
  return state_->options.write_file(path_, *bytes);
}

void Store::file_was_unreadable() {
  std::lock_guard lock(mutex_);
  keep_file_ = true;
}

void Store::trigger_auto_save() {
  if (!auto_save_) return;
  // A delay of zero saves at once; a failed save here neither undoes nor fails the change.
  if (auto_save_->count() == 0) {
    (void)save();
    return;
  }
  std::lock_guard lock(pending_mutex_);
  // The task holds its wait only weakly: the wait holds the task's cancel step, and a strong
  // reference both ways would keep both (and the store's memory) alive for ever.
  auto fire = [weak = weak_from_this()](const std::shared_ptr<Pending>& pending,
                                        std::uint64_t generation) {
    return [weak, weak_token = std::weak_ptr<Pending>(pending), generation] {
      auto self = weak.lock();
      auto token = weak_token.lock();
      if (!self || !token) return;
      {
        std::lock_guard pending_lock(self->pending_mutex_);
        // Say a first change waits with generation 0 and a second restarts it with 1. If the first
        // task was already running when it was cancelled, it finds 0 against 1 and leaves the save
        // to the second.
        if (self->pending_ != token || token->generation != generation) return;
        // Cleared, and the lock released, before save runs, because save calls cancel_pending,
        // which takes this lock.
        self->pending_.reset();
      }
      (void)self->save();
    };
  };
  if (pending_) {
    // Restart: the earlier wait ends without saving and a full new one begins.
    pending_->cancel();
    const auto generation = ++pending_->generation;
    // schedule is called with pending_mutex_ held, so it must not run the task inside the call;
    // the task takes that lock.
    pending_->cancel = state_->options.schedule(*auto_save_, fire(pending_, generation));
    return;
  }
  pending_ = std::make_shared<Pending>();
  pending_->cancel = state_->options.schedule(*auto_save_, fire(pending_, 0));
}

// Saves only if a delayed save was still waiting; changes made without auto-save are not written
// here.
void Store::release() {
  if (cancel_pending()) (void)save();
}

void Store::on_close() {
  {
    std::lock_guard lock(mutex_);
    std::lock_guard map_lock(state_->map_mutex);
    // The id is compared because load with createNew may already have put a new store under the
    // same path, and that entry has to stay.
    if (auto it = state_->open.find(path_text_); it != state_->open.end() && it->second == id_) {
      state_->open.erase(it);
    }
  }
  release();
}

// ---- the service ----

namespace {

struct LoadOptions {
  std::optional<Contents> defaults;
  std::optional<std::chrono::milliseconds> auto_save = kDefaultAutoSave;
  std::optional<std::string> writer_name, reader_name;
  bool create_new = false;
  bool override_defaults = false;
};

std::string type_mismatch(std::string_view key, const json::Value& value,
                          std::string_view expected) {
  return fmt::format("{}: invalid type: {}, expected {}", key, value.type_name(), expected);
}

// The "options" object of "load"; the error is the reason text.
std::expected<LoadOptions, std::string> parse_load_options(const json::Value& options) {
  LoadOptions out;
  if (!options.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected an object", options.type_name()));
  }
  const auto member = [&](std::string_view key) -> const json::Value* {
    auto it = options.find(key);
    return it == options.end() || it->is_null() ? nullptr : &*it;
  };
  if (const auto* value = member("defaults")) {
    if (!value->is_object()) return std::unexpected(type_mismatch("defaults", *value, "a map"));
    Contents defaults;
    for (auto it = value->begin(); it != value->end(); ++it) {
      defaults.insert_or_assign(it.key(), it.value());
    }
    out.defaults = std::move(defaults);
  }
  if (const auto* value = member("autoSave")) {
    // true keeps the preset delay, false turns auto-save off, 0 saves at once and 250 waits 250
    // milliseconds. A negative or fractional number is refused below.
    if (value->is_boolean()) {
      if (!value->get<bool>()) out.auto_save.reset();
    } else if (value->is_number_unsigned() ||
               (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
      out.auto_save = std::chrono::milliseconds(value->get<std::uint64_t>());
    } else {
      return std::unexpected(
          type_mismatch("autoSave", *value, "a number of milliseconds or a boolean"));
    }
  }
  for (auto [key, slot] : {std::pair{"serializeFnName", &out.writer_name},
                           std::pair{"deserializeFnName", &out.reader_name}}) {
    if (const auto* value = member(key)) {
      if (!value->is_string()) return std::unexpected(type_mismatch(key, *value, "a string"));
      *slot = value->get<std::string>();
    }
  }
  for (auto [key, slot] : {std::pair{"createNew", &out.create_new},
                           std::pair{"overrideDefaults", &out.override_defaults}}) {
    if (const auto* value = member(key)) {
      if (!value->is_boolean()) return std::unexpected(type_mismatch(key, *value, "a boolean"));
      *slot = value->get<bool>();
    }
  }
  return out;
}

std::expected<std::shared_ptr<Store>, std::string> find_store(const Call& call) {
  DOVRA_TRY(rid, shell::arg<std::uint32_t>(call, "rid"));
  return call.host->resources().get<Store>(rid);
}

CommandResult load(const std::shared_ptr<ServiceState>& state, Call& call) {
  DOVRA_TRY(path, shell::arg<std::string>(call, "path"));
  DOVRA_TRY(raw_options, shell::optional_arg<json::Value>(call, "options"));
  LoadOptions options;
  if (raw_options) {
    auto parsed = parse_load_options(*raw_options);
    if (!parsed)
      return std::unexpected(shell::invalid_args_message(call, "options", parsed.error()));
    options = std::move(*parsed);
  }
  Writer writer = state->options.default_writer;
  Reader reader = state->options.default_reader;
  // Names are looked up before the map is touched, so an unknown one fails without closing or
  // creating a store.
  if (options.writer_name) {
    auto it = state->options.writers.find(*options.writer_name);
    if (it == state->options.writers.end()) {
      return std::unexpected(
          fmt::format("Serialize Function \"{}\" not found", *options.writer_name));
    }
    writer = it->second;
  }
  if (options.reader_name) {
    auto it = state->options.readers.find(*options.reader_name);
    if (it == state->options.readers.end()) {
      return std::unexpected(
          fmt::format("Deserialize Function \"{}\" not found", *options.reader_name));
    }
    reader = it->second;
  }

  auto& table = call.host->resources();
  std::shared_ptr<Store> replaced;
  ResourceId id = 0;
  {
    // Held from the lookup to the new entry, so that two loads of one path cannot both build a
    // store.
    std::lock_guard map_lock(state->map_mutex);
    DOVRA_TRY(resolved, resolve_store_path(state->identifier, path));
    const std::string key = resolved.string();
    if (options.create_new) {
      if (auto it = state->open.find(key); it != state->open.end()) {
        replaced = std::dynamic_pointer_cast<Store>(table.take(it->second));
        state->open.erase(it);
      }
    } else if (auto it = state->open.find(key); it != state->open.end()) {
      // An entry whose store has gone from the table is an error, not a reason to open the file
      // again.
      if (!table.find<Store>(it->second)) {
        return std::unexpected(shell::invalid_resource_message(it->second));
      }
      // The open store is shared as it is: the defaults, delay and functions given in this call do
      // not change it.
      return it->second;
    }
    // A copy, because the defaults themselves go to the store for later resets. With createNew the
    // file is not read at all.
    Contents contents = options.defaults.value_or(Contents{});
    bool unreadable = false;
    if (!options.create_new) {
      // A file that is missing or unreadable leaves the store with its defaults; one that is
      // there but cannot be opened, read or parsed is kept aside by the first save. Only "no
      // such file" is no file.
      if (auto bytes = read_file(resolved)) {
        if (auto read = reader(*bytes)) {
          // With defaults {a:1, b:2} and a file holding {b:3}, overrideDefaults gives {b:3};
          // without it the result is {a:1, b:3}.
          if (options.override_defaults) {
            contents = std::move(*read);
          } else {
            merge(contents, std::move(*read));
          }
        } else {
          unreadable = true;
        }
      } else if (!bytes.error().missing) {
        unreadable = true;
      }
    }
    auto store = std::make_shared<Store>(state, std::move(resolved), std::move(contents),
                                         std::move(options.defaults), std::move(writer),
                                         std::move(reader), options.auto_save);
    if (unreadable) store->file_was_unreadable();
    id = table.add(store);
    // on_close needs the id to recognise its own entry, so it is set before the path enters the
    // map.
    store->attach(id);
    state->open[key] = id;
  }
  // The replaced store is let go outside the map's lock: closing takes its own lock first.
  if (replaced) replaced->on_close();
  return id;
}

CommandResult get_store(const std::shared_ptr<ServiceState>& state, Call& call) {
  DOVRA_TRY(path, shell::arg<std::string>(call, "path"));
  std::lock_guard map_lock(state->map_mutex);
  DOVRA_TRY(resolved, resolve_store_path(state->identifier, path));
  auto it = state->open.find(resolved.string());
  // Only looks: a path that is not open gives null, and no file is read.
  if (it == state->open.end()) return json::Value();
  return it->second;
}

}  // namespace

StoreService::StoreService(StoreOptions options)
    : Service("store"), state_(std::make_shared<ServiceState>()) {
  state_->options = std::move(options);
  const auto state = state_;
  add_command("load", [state](Call& c) { return load(state, c); });
  add_command("get_store", [state](Call& c) { return get_store(state, c); });
  add_command("set", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    DOVRA_TRY(key, shell::arg<std::string>(c, "key"));
    DOVRA_TRY(value, shell::arg<json::Value>(c, "value"));
    auto stored = store->set(key, std::move(value));
    if (!stored) return std::unexpected(stored.error());
    return json::Value();
  });
  add_command("get", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    DOVRA_TRY(key, shell::arg<std::string>(c, "key"));
    auto [value, exists] = store->get(key);
    return json::Value::array({std::move(value), exists});
  });
  add_command("has", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    DOVRA_TRY(key, shell::arg<std::string>(c, "key"));
    return store->has(key);
  });
  add_command("delete", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    DOVRA_TRY(key, shell::arg<std::string>(c, "key"));
    return store->remove(key);
  });
  add_command("clear", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    store->clear();
    return json::Value();
  });
  add_command("reset", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    store->reset();
    return json::Value();
  });
  add_command("keys", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    return store->keys();
  });
  add_command("values", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    return store->values();
  });
  add_command("entries", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    return store->entries();
  });
  add_command("length", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    return store->length();
  });
  add_command("reload", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    DOVRA_TRY(ignore_defaults, shell::optional_arg<bool>(c, "ignoreDefaults"));
    auto reloaded = store->reload(ignore_defaults.value_or(false));
    if (!reloaded) return std::unexpected(reloaded.error());
    return json::Value();
  });
  add_command("save", [](Call& c) -> CommandResult {
    DOVRA_TRY(store, find_store(c));
    auto saved = store->save();
    if (!saved) return std::unexpected(saved.error());
    return json::Value();
  });
}

std::expected<void, std::string> StoreService::setup(shell::ServiceHost& host, const json::Value&) {
  state_->host = &host;
  state_->identifier = host.config().identifier;
  // A scheduler or file writer given to the constructor is kept; only the gaps are filled with the
  // runtime's timers and replace_file.
  if (!state_->options.schedule)
    state_->options.schedule = runtime_scheduler(host.runtime().context());
  if (!state_->options.write_file) state_->options.write_file = replace_file;
  return {};
}

void StoreService::on_exit(shell::ServiceHost& host) {
  std::vector<std::pair<std::string, ResourceId>> open;
  {
    // The map is copied and its lock released before saving, because save takes the store's lock,
    // which must not be taken inside the map's.
    std::lock_guard map_lock(state_->map_mutex);
    open.assign(state_->open.begin(), state_->open.end());
  }
  for (const auto& [path, id] : open) {
    auto store = host.resources().find<Store>(id);
    if (!store) continue;
    // Saves each store still in the table, with or without auto-save; a failure is printed and the
    // loop goes on with the next.
    if (auto saved = store->save(); !saved) {
      std::fputs(
          fmt::format("failed to save store {} with error {}\n", path, saved.error()).c_str(),
          stderr);
    }
  }
}

}  // namespace dovra::store
