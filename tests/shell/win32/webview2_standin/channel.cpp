// The control channel: a TCP connection to the test (DOVRA_WV2_STANDIN = "127.0.0.1:PORT"), one
// JSON object a line each way. A reader thread hands each command line to a message-only window
// made on the UI thread, so that every command runs where the runtime would raise its events.
#include <ws2tcpip.h>

#include <mutex>
#include <thread>

#include "standin.hpp"

namespace dovra::standin {
namespace {

// Both messages carry in lparam a pointer to a heap object that the receiver owns once the post
// succeeds.
constexpr UINT kCommandMessage = WM_APP + 1;
constexpr UINT kWorkMessage = WM_APP + 2;

// Filled once inside open_channel. The socket is set before the reader thread starts and is not
// replaced later, so write_lock guards only the order of bytes sent, not the fields.
struct Channel {
  std::once_flag opened;
  HRESULT open_result = S_OK;
  SOCKET socket = INVALID_SOCKET;
  std::mutex write_lock;
  HWND window = nullptr;
  DWORD ui_thread = 0;
};

Channel& channel() {
  static Channel* c = new Channel;  // never destroyed: the process may end with the reader running
  return *c;
}

// Runs on the thread that made the window, whenever that thread dispatches messages. Each branch
// puts the pointer in a unique_ptr before using it, so the object is freed even if the call
// throws.
LRESULT CALLBACK dispatcher_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kCommandMessage) {
    std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lparam));
    run_command(*line);
    return 0;
  }
  if (message == kWorkMessage) {
    std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lparam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// TCP keeps no line boundaries, so the tail of each chunk waits in `pending`: receiving `a\nb`
// posts `a` and keeps `b` until its newline comes. Returns when the peer closes or recv fails,
// dropping an unfinished line.
void read_commands(SOCKET socket, HWND window) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const int n = recv(socket, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      auto* line = new std::string(pending, 0, end);
      pending.erase(0, end + 1);
      // A failed post leaves no receiver to free the line.
      if (!PostMessageW(window, kCommandMessage, 0, reinterpret_cast<LPARAM>(line))) delete line;
    }
  }
}

void write_line(const Json& value) {
  auto& c = channel();
  if (c.socket == INVALID_SOCKET) return;
  // Compact output escapes newlines inside strings, so the one added below is the only one in the
  // line. The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  // Held across the whole loop because send may take only part of the text, and another thread's
  // line must not land in the middle.
  std::lock_guard lock(c.write_lock);
  for (std::size_t sent = 0; sent < text.size();) {
    const int n = send(c.socket, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

HRESULT connect_to(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return E_INVALIDARG;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return E_FAIL;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return E_INVALIDARG;
  SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const bool connected =
      s != INVALID_SOCKET && connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!connected) {
    // Read before closesocket, which can overwrite the thread's last error.
    const HRESULT error = HRESULT_FROM_WIN32(WSAGetLastError());
    if (s != INVALID_SOCKET) closesocket(s);
    return error;
  }
  // Lines are short and often awaited, so they are sent at once, not held back to be merged.
  const BOOL no_delay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
             sizeof no_delay);
  channel().socket = s;
  return S_OK;
}

}  // namespace

// The first caller's thread becomes the UI thread and must pump messages for commands to run.
// Later calls do no work and return the stored result, so a failed connection is not retried.
HRESULT open_channel() {
  auto& c = channel();
  std::call_once(c.opened, [&] {
    c.ui_thread = GetCurrentThreadId();
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = dispatcher_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"DovraWebView2StandInDispatcher";
    RegisterClassW(&window_class);
    c.window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, window_class.hInstance, nullptr);
    if (c.window == nullptr) {
      c.open_result = HRESULT_FROM_WIN32(GetLastError());
      return;
    }
    wchar_t address[256];
    const DWORD n = GetEnvironmentVariableW(L"DOVRA_WV2_STANDIN", address, 256);
    // An oversized value yields the needed size, not a copied length, so it is treated like an
    // unset one. The result stays S_OK and write_line drops everything.
    if (n == 0 || n >= 256) return;  // nobody listens: the records go nowhere
    c.open_result = connect_to(utf8(std::wstring_view(address, n)));
    if (FAILED(c.open_result)) return;
    // Commands read from here on are only posted, and this thread dispatches none before
    // returning, so `hello` precedes every reply.
    std::thread(read_commands, c.socket, c.window).detach();
    record("hello", {{"pid", GetCurrentProcessId()}});
  });
  return c.open_result;
}

bool on_ui_thread() {
  return GetCurrentThreadId() == channel().ui_thread;
}

// A record made off the UI thread is still sent, but marked, so that a test can detect it.
void record(std::string_view kind, Json fields) {
  Json line = {{"record", kind}};
  if (!on_ui_thread()) line["wrong_thread"] = true;
  line.update(fields);
  write_line(line);
}

// The id goes back unchanged; it is null when the command could not be parsed. Some commands reply
// only once a deferral completes, so replies can come out of order.
void reply(const Json& id, Json fields) {
  Json line = {{"reply", id}};
  line.update(fields);
  write_line(line);
}

// Always queued, even from the UI thread, so the work runs after the current handler returns to
// the message loop.
void post_to_ui(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  if (!PostMessageW(channel().window, kWorkMessage, 0, reinterpret_cast<LPARAM>(boxed))) {
    delete boxed;
  }
}

void record_not_implemented(const char* interface_name, std::size_t slot) {
  record("not_implemented", {{"interface", interface_name}, {"slot", slot}});
}

// ---- text ---------------------------------------------------------------------------------------
std::string utf8(std::wstring_view text) {
  // The conversion call treats a zero length as an error. Below, the first call measures and the
  // second fills; with an explicit length no terminator is counted.
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8_or_null(LPCWSTR text) {
  return text == nullptr ? std::string() : utf8(text);
}

// On success the caller owns the copy and frees it with CoTaskMemFree. Three characters take four
// wchar_t, the last being the terminator.
HRESULT out_string(std::wstring_view text, LPWSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), *out);
  (*out)[text.size()] = L'\0';
  return S_OK;
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The unsigned cast stops bytes from 0x80 up from sign-extending over the others. A lone `M`
    // (0x4D) gives 0x4D0000, whose top two groups are 19 and 16: `TQ==`.
    std::uint32_t chunk = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) chunk |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += left > 1 ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

}  // namespace dovra::standin
