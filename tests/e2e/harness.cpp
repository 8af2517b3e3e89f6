/*
 * Gives end-to-end tests an X display, temporary folders, child programs with captured output,
 * process inspection and a small HTTP server on loopback. A child runs in its own process group
 * with its output sent to files, which the waiting methods read again and again until a line or an
 * exit shows up. The server answers from one background thread, which shares the recorded request
 * lines with the test under a mutex and stops when a byte arrives on a pipe. Setup failures come
 * back as empty values, false or unset members, not as exceptions thrown by this code.
 */
#include "tests/e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "tests/e2e/x_display.hpp"

extern char** environ;

namespace dovra::e2e {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The result borrows the strings' buffers, so the vector must outlive it and stay unchanged while
// it is in use. The closing null is the end marker that the spawn calls expect for both arguments
// and environment.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// A private Xvfb, stopped when the test program ends.
struct PrivateXvfb {
  pid_t pid = -1;
  ~PrivateXvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool display_opens() {
  return XDisplay::open() != nullptr;
}

// Starts the server and returns its display name, or nothing on failure. The pid is stored in the
// caller's object, so a server that starts but never reports a number is still stopped by that
// object's destructor.
std::optional<std::string> start_private_xvfb(PrivateXvfb& xvfb) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // The server picks a free display itself and writes its number to the pipe's write end, which is
  // why only the read end is marked close-on-exec.
  std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                "-screen",   "0",          "1600x1000x24",
                                "-nolisten", "tcp",        "-noreset"};
  auto argv = pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&xvfb.pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    xvfb.pid = -1;
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string number;
  pollfd readable{fds[0], POLLIN, 0};
  // The number may arrive in pieces, so reading goes on until the newline. The 20 seconds apply to
  // each wait, not to the whole loop. As the parent has closed its copy of the write end, a server
  // that dies early gives end of file here instead of a full wait.
  while (number.find('\n') == std::string::npos && ::poll(&readable, 1, 20000) > 0) {
    char buffer[16];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return std::nullopt;
  // Appended rather than `":" + number`, which g++ 12 at -O3 takes for an overlapping copy.
  std::string display(1, ':');
  // Copies up to the newline only: "99\n" becomes ":99".
  display.append(number, 0, number.find('\n'));
  return display;
}

}  // namespace

// The outcome is worked out once and kept for the whole run, failure included. A DISPLAY that is
// already set is the only one tried: if it can't be opened the answer is false, and no private
// server is started in its place.
bool ensure_display() {
  static const bool available = [] {
    if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
      return display_opens();
    }
    // Static so that the server outlives this lambda and is stopped at program exit.
    static PrivateXvfb xvfb;
    auto display = start_private_xvfb(xvfb);
    if (!display) return false;
    ::setenv("DISPLAY", display->c_str(), 1);
    return poll_until(display_opens, 10s);
  }();
  return available;
}

// Runs a server separate from the one in ensure_display and leaves DISPLAY alone, so callers must
// pass the returned name on themselves. Later calls get the same name, or the same empty result
// after a failure.
std::optional<std::string> private_display() {
  static PrivateXvfb xvfb;
  static const std::optional<std::string> display = []() -> std::optional<std::string> {
    auto started = start_private_xvfb(xvfb);
    if (!started) return std::nullopt;
    const bool opens = poll_until([&] { return XDisplay::open(started->c_str()) != nullptr; }, 10s);
    if (!opens) return std::nullopt;
    return started;
  }();
  return display;
}

// ---- temporary folders ----

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the pattern holds the real path afterwards. On
  // failure path_ is not set, and the destructor then removes nothing.
  std::string pattern = (std::filesystem::temp_directory_path() / "dovra-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// ---- programs ----

Program::Program(const std::vector<std::string>& argv, const EnvChanges& env,
                 const std::filesystem::path& output_dir) {
  static std::atomic<int> counter{0};
  // The number keeps output files apart when several programs share one output_dir.
  const int n = ++counter;
  // The engine's processes outlive the program for a moment; they become ours to reap.
  if (n == 1) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  out_ = output_dir / ("program-" + std::to_string(n) + ".out");
  err_ = output_dir / ("program-" + std::to_string(n) + ".err");

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  // Changes are laid over the inherited environment: an entry with a value sets or replaces the
  // variable, one without a value removes it.
  for (const auto& [name, value] : env) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : variables) env_strings.push_back(name + "=" + value);
  std::vector<std::string> args = argv;
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With group 0 the child leads a new group whose id equals its pid. That lets the other methods
  // signal the program and its helpers together through -pid_ without hitting the test process.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawn(&pid_, args.front().c_str(), &actions, &attributes, arg_pointers.data(),
                  env_pointers.data()) != 0) {
    // Marks the program as never started; wait_exit then returns at once without a status and the
    // destructor sends no signals.
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

namespace {

// Kills what is left of the group and reaps it; the leader must be reaped already.
void reap_group(pid_t group) {
  ::kill(-group, SIGKILL);
  // Loops until no child of ours is left in the group. Helpers orphaned by the leader's death are
  // included, because the constructor made this process their subreaper.
  while (::waitpid(-group, nullptr, 0) > 0) {
  }
}

}  // namespace

// A recorded status means wait_exit has already killed and reaped the group. Its id may since have
// been reused, so nothing is signalled in that case.
Program::~Program() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reap_group(pid_);
  }
}

// Returns the exit status, or nothing if the program is still running at the deadline. Once seen,
// the status is stored and later calls return it immediately. Helpers still in the group are
// killed as soon as the leader has exited.
std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    siginfo_t info{};
    // Look without reaping: while the program is not reaped its group id stays reserved, so
    // the rest of the group can be killed safely.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // A death by signal is reported the way shells do it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      reap_group(pid_);
      return status_;
    }
    // Checked after looking, so even a zero timeout notices a program that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Program::out() const {
  return read_file(out_);
}

std::string Program::err() const {
  return read_file(err_);
}

// Returns the rest of the first complete output line that starts with the prefix. The file is read
// from the start each time, so a line printed before the call is found too.
std::optional<std::string> Program::wait_for_line(std::string_view prefix,
                                                  std::chrono::milliseconds timeout) {
  auto find = [&]() -> std::optional<std::string> {
    std::istringstream lines(out());
    std::string line;
    while (std::getline(lines, line)) {
      if (lines.eof()) break;  // not complete yet
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
  };
  return poll_until(
      [&]() -> std::optional<std::string> {
        if (auto line = find()) return line;
        // Looks once more after the exit, since the line may have been written between the first
        // look and the end of the program.
        if (exited()) return find();
        return std::nullopt;
      },
      timeout);
}

// ---- processes ----

std::vector<pid_t> descendants_named(pid_t root, std::string_view comm) {
  std::multimap<pid_t, pid_t> children;
  std::map<pid_t, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The name sits in parentheses and may itself contain spaces or parentheses, so it runs from
    // the first opening one to the last closing one. For "7 (a) b) S 1" the name is "a) b" and the
    // parent is 1. A process that vanished meanwhile reads as empty and is skipped.
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    children.emplace(parent, pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  std::set<pid_t> seen;
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(next);
    for (auto it = first; it != last; ++it) {
      // Processes come and go during the scan, so the links need not form a clean tree; this keeps
      // the walk finite.
      if (!seen.insert(it->second).second) continue;
      pending.push_back(it->second);
      if (names[it->second] == comm) found.push_back(it->second);
    }
  }
  return found;
}

std::optional<std::string> process_env(pid_t pid, std::string_view name) {
  const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < environment.size()) {
    auto end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    std::string_view entry(environment.data() + start, end - start);
    // Requiring the equals sign right after the name keeps a search for HOME from matching
    // HOMEPAGE=x.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

// ---- loopback server ----

LoopbackServer::LoopbackServer(std::string page, int port) : page_(std::move(page)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  const int reuse = 1;
  if (listener_ < 0 ||
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    return;
  }
  // Read back from the socket, because with port 0 the kernel chooses the number. The thread
  // starts last, when the listener and the wake pipe are both ready.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  if (thread_.joinable()) {
    // Wakes the thread out of its endless poll. It must be joined before the descriptors it uses
    // are closed.
    const char stop = 'x';
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::vector<std::string> LoopbackServer::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LoopbackServer::wait_for_request(std::string_view prefix,
                                      std::chrono::milliseconds timeout) const {
  return poll_until(
      [&] {
        for (const auto& line : request_lines()) {
          if (line.starts_with(prefix)) return true;
        }
        return false;
      },
      timeout);
}

void LoopbackServer::serve() {
  struct Client {
    int fd;
    std::string buffer;
    bool handled = false;
  };
  std::vector<Client> clients;
  for (;;) {
    // Rebuilt each round with two fixed entries in front, so the entry at i belongs to clients[i -
    // 2]. A client accepted in this round goes to the end and is first polled in the next.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back(Client{fd, {}});
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& client = clients[i - 2];
      char buffer[4096];
      const ssize_t got = ::read(client.fd, buffer, sizeof buffer);
      if (got <= 0) {
        ::close(client.fd);
        client.fd = -1;
        continue;
      }
      // Input after the first request is read and dropped, so a held connection is still noticed
      // when the peer closes it.
      if (client.handled) continue;
      client.buffer.append(buffer, static_cast<std::size_t>(got));
      if (client.buffer.find("\r\n\r\n") == std::string::npos) continue;
      client.handled = true;
      const std::string line = client.buffer.substr(0, client.buffer.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      if (page_.empty() || !line.starts_with("GET ")) continue;  // held, never answered
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
          std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
      std::size_t sent = 0;
      // One send may take only part of the response, so the rest is sent from where it stopped.
      // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
      // test program.
      while (sent < response.size()) {
        const ssize_t wrote =
            ::send(client.fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::close(client.fd);
      client.fd = -1;
    }
    // Closed clients are removed only after the loop, since erasing earlier would shift the
    // indexes that pair them with fds.
    std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
  }
  for (const auto& client : clients) ::close(client.fd);
}

}  // namespace dovra::e2e
