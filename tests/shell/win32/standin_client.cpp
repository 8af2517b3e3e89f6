#include "tests/shell/win32/standin_client.hpp"

#include <ws2tcpip.h>

#include <filesystem>

#include "support/base64/base64.hpp"

namespace dovra::testing {

std::expected<std::unique_ptr<StandinLink>, std::string> StandinLink::listen() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::unexpected("WSAStartup failed");
  std::unique_ptr<StandinLink> link(new StandinLink);
  link->listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port stays 0, so the system picks a free one, and getsockname writes it back into this
  // same address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (link->listener_ == INVALID_SOCKET ||
      bind(link->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(link->listener_, 1) != 0 ||
      getsockname(link->listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected("cannot listen: error " + std::to_string(WSAGetLastError()));
  }
  link->port_ = ntohs(address.sin_port);
  // Auto-reset: a signal set between a check of the condition and the wait is kept, so no arrival
  // is missed.
  link->arrived_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Started last, since the reader uses the listener and the event.
  link->reader_ = std::thread([l = link.get()] { l->read(); });
  return link;
}

StandinLink::~StandinLink() {
  stopping_ = true;  // the reader looks every 50 ms
  // The reader must have ended before the sockets and the event it uses are closed.
  if (reader_.joinable()) reader_.join();
  closesocket(listener_);
  if (peer_ != INVALID_SOCKET) closesocket(peer_);
  CloseHandle(arrived_);
}

bool StandinLink::readable(SOCKET s) {
  while (!stopping_) {
    // select empties the set on a timeout, so it is filled anew each round.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{0, 50000};
    if (select(0, &set, nullptr, nullptr, &wait) != 0) return true;
  }
  return false;
}

std::string StandinLink::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void StandinLink::read() {
  const SOCKET peer = readable(listener_) ? accept(listener_, nullptr, nullptr) : INVALID_SOCKET;
  if (peer == INVALID_SOCKET) {
    std::lock_guard guard(lock_);
    closed_ = true;
    SetEvent(arrived_);
    return;
  }
  {
    std::lock_guard guard(lock_);
    peer_ = peer;
  }
  // A recv may end inside a line: of {"a":1}\n{"b" the first value is parsed and {"b" waits here
  // for its rest. An unfinished last line is dropped.
  std::string pending;
  char buffer[65536];
  while (readable(peer)) {
    const int n = recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      Json line = Json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      std::lock_guard guard(lock_);
      if (line.contains("reply") && line["reply"].is_number_integer()) {
        const auto id = line["reply"].get<std::int64_t>();
        replies_[id] = std::move(line);
      } else {
        records_.push_back(std::move(line));
      }
    }
    SetEvent(arrived_);
  }
  std::lock_guard guard(lock_);
  closed_ = true;
  SetEvent(arrived_);
}

// The condition comes before the deadline, so even a limit of 0 checks it once. It runs on the
// calling thread.
bool StandinLink::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Wakes for window messages as well as for the reader's event, so that work depending on this
    // thread's windows goes on during the wait.
    MsgWaitForMultipleObjects(1, &arrived_, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

std::int64_t StandinLink::send(Json command, std::chrono::milliseconds limit) {
  const std::int64_t id = next_id_++;
  command["id"] = id;
  // Sent once connected: the stand-in connects when the backend creates its environment.
  if (!pump_until(
          [&] {
            std::lock_guard guard(lock_);
            return peer_ != INVALID_SOCKET || closed_;
          },
          limit)) {
    return 0;
  }
  const std::string text = command.dump() + "\n";
  // One call may take only part of the text. A failure gives 0, which command() reads as not sent.
  for (std::size_t sent = 0; sent < text.size();) {
    const int n = ::send(peer_, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n <= 0) return 0;
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

std::optional<Json> StandinLink::reply(std::int64_t id, std::chrono::milliseconds limit) {
  std::optional<Json> answer;
  pump_until(
      [&] {
        std::lock_guard guard(lock_);
        const auto found = replies_.find(id);
        // The reply is copied and stays in the map, so the same id can be asked for again.
        if (found != replies_.end()) answer = found->second;
        return answer.has_value() || closed_;
      },
      limit);
  return answer;
}

// The limit applies to the sending and to the reply separately: with 5 seconds, the call can wait
// about 10.
std::optional<Json> StandinLink::command(Json command, std::chrono::milliseconds limit) {
  const std::int64_t id = send(std::move(command), limit);
  if (id == 0) return std::nullopt;
  return reply(id, limit);
}

// Each kind has its own cursor into the shared list, moved just past a match. If records 0 and 2
// are of this kind and `also` takes only 2, the cursor becomes 3 and later calls pass over 0 too.
// Without a match it stays, so the same records are looked at again. `also` runs with the lock
// held.
std::optional<Json> StandinLink::next(const std::string& kind, std::chrono::milliseconds limit,
                                      const std::function<bool(const Json&)>& also) {
  std::optional<Json> found;
  pump_until(
      [&] {
        std::lock_guard guard(lock_);
        auto& cursor = cursors_[kind];
        for (std::size_t i = cursor; i < records_.size(); ++i) {
          if (records_[i].value("record", "") == kind && (!also || also(records_[i]))) {
            cursor = i + 1;
            found = records_[i];
            return true;
          }
        }
        return closed_;
      },
      limit);
  return found;
}

std::vector<Json> StandinLink::records() {
  std::lock_guard guard(lock_);
  return records_;
}

std::vector<Json> StandinLink::records(const std::string& kind) {
  std::vector<Json> chosen;
  // Moves out of a copy, so the shared list and the cursors into it stay as they are.
  for (auto& r : records()) {
    if (r.value("record", "") == kind) chosen.push_back(std::move(r));
  }
  return chosen;
}

// The reader sets the flag after storing its last line, so on true the records are complete.
bool StandinLink::wait_closed(std::chrono::milliseconds limit) {
  return pump_until(
      [&] {
        std::lock_guard guard(lock_);
        return closed_;
      },
      limit);
}

std::string decode_body(const Json& response) {
  auto bytes = base64::decode(response.at("body").get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
}

std::wstring wide(const std::string& text) {
  return std::filesystem::path(text).wstring();
}

std::wstring full_path(const std::string& path) {
  wchar_t full[MAX_PATH];
  GetFullPathNameW(wide(path).c_str(), MAX_PATH, full, nullptr);
  return full;
}

}  // namespace dovra::testing
