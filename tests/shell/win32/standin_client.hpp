// A test's end of the stand-in WebView2 runtime's control channel
// (webview2_standin/README.md): it listens, the stand-in connects when the backend creates its
// environment; commands go out as JSON lines, records and replies come back. Every wait pumps the
// calling thread's messages, so that a stand-in loaded in the test's own process can run its
// commands on that thread.
#pragma once

#include <winsock2.h>  // before windows.h

#include <windows.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovra::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class StandinLink {
 public:
  // Listens on 127.0.0.1 on a free port.
  static std::expected<std::unique_ptr<StandinLink>, std::string> listen();
  ~StandinLink();
  StandinLink(const StandinLink&) = delete;
  StandinLink& operator=(const StandinLink&) = delete;

  // "127.0.0.1:PORT", the value of DOVRA_WV2_STANDIN.
  std::string address() const;

  // Sends `command` with a fresh "id" and waits for its reply; nullopt when none came in time.
  std::optional<Json> command(Json command, std::chrono::milliseconds limit = 30s);
  // Sends `command` with a fresh "id", which it gives (0 when it could not be sent).
  std::int64_t send(Json command, std::chrono::milliseconds limit = 30s);
  // The reply to command `id`; nullopt when none came in time.
  std::optional<Json> reply(std::int64_t id, std::chrono::milliseconds limit = 30s);
  // The next record of `kind` after the last one this returned for that kind (and matching
  // `also`, when given); nullopt when none came in time.
  std::optional<Json> next(const std::string& kind, std::chrono::milliseconds limit = 30s,
                           const std::function<bool(const Json&)>& also = nullptr);
  // Every record received so far, in order (without waiting).
  std::vector<Json> records();
  // Every record of `kind` received so far.
  std::vector<Json> records(const std::string& kind);
  // Waits until the stand-in's end closed the connection (its process ended).
  bool wait_closed(std::chrono::milliseconds limit = 30s);
  // Pumps this thread's messages until `done` holds; false when the time ran out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  StandinLink() = default;
  void read();
  // Waits until `s` can be read without blocking; false when the link is being destroyed.
  bool readable(SOCKET s);

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  HANDLE arrived_ = nullptr;  // set whenever a line arrives or the connection ends
  std::thread reader_;
  std::mutex lock_;
  std::vector<Json> records_;
  std::map<std::string, std::size_t> cursors_;  // per kind: index after the last one returned
  std::map<std::int64_t, Json> replies_;
  bool closed_ = false;
  std::atomic<bool> stopping_ = false;
  std::int64_t next_id_ = 1;
};

// Base64 of the stand-in's response bodies, decoded.
std::string decode_body(const Json& response);

// The tests' ASCII paths and URLs as wide text, and a path made absolute.
std::wstring wide(const std::string& text);
std::wstring full_path(const std::string& path);

}  // namespace dovra::testing
