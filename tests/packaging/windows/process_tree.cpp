/*
 * Acts as the debugger of a command line and of what it starts, and records images, command lines,
 * times and exit codes. After creating the first process, run_process_tree loops over debug
 * events: a creation adds an entry to the tree, an exit completes it. A map holds the processes
 * still running, and the loop normally ends when it is empty or holds only wine's helpers. Debug
 * events go to the thread that created the process, so creation and loop must stay on one thread.
 */
#include "tests/packaging/windows/process_tree.hpp"

#include <shellapi.h>
#include <winternl.h>

#include <cwctype>
#include <map>

namespace dovra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring lower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
  return out;
}

// C:\Tools\Setup.EXE gives setup.exe; a name without a separator is only put in lower case.
std::wstring file_name(std::wstring_view path) {
  const auto slash = path.find_last_of(L"\\/");
  return lower(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// wine's helpers that a process of the tree may start and that outlive it.
bool session_helper(const std::wstring& image) {
  const auto name = file_name(image);
  return name == L"explorer.exe" || name == L"winemenubuilder.exe" || name == L"conhost.exe";
}

std::wstring image_of(HANDLE process) {
  wchar_t buffer[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(process, 0, buffer, &size)) return {};
  return std::wstring(buffer, size);
}

// The command line in the stopped process's parameter block.
std::wstring command_line_of(HANDLE process) {
  // The PEB and the parameter block lie in the other process's memory, so each step copies one
  // block over: the PEB, the parameters, then the text. A failed step gives an empty string.
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &length) !=
      0) {
    return {};
  }
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &read) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, &read)) {
    return {};
  }
  // Length counts bytes: 34 bytes make 17 characters.
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(),
                         parameters.CommandLine.Length, &read)) {
    return {};
  }
  return text;
}

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace

// The pointers lead into `processes` and hold only while that vector lives unchanged.
std::vector<const StartedProcess*> ProcessTree::named(std::wstring_view name) const {
  std::vector<const StartedProcess*> out;
  for (const auto& process : processes) {
    if (file_name(process.image) == lower(name)) out.push_back(&process);
  }
  return out;
}

ProcessTree run_process_tree(std::wstring command_line, std::chrono::seconds limit,
                             const std::filesystem::path& output) {
  ProcessTree tree;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE output_file = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    // TRUE makes the handle inheritable; without it the child could not write to the file.
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    output_file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output_file == INVALID_HANDLE_VALUE) {
      tree.failure = "cannot create " + output.string();
      return tree;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_file;
    startup.hStdError = output_file;
  }
  PROCESS_INFORMATION first{};
  const auto start = Clock::now();
  // DEBUG_PROCESS covers the children's children too. CreateProcessW may write into the command
  // line, so it needs a modifiable buffer.
  const BOOL created =
      CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, output.empty() ? FALSE : TRUE,
                     DEBUG_PROCESS, nullptr, nullptr, &startup, &first);
  // Read before CloseHandle, which may overwrite it.
  const DWORD error = GetLastError();
  if (output_file != INVALID_HANDLE_VALUE) CloseHandle(output_file);
  if (!created) {
    tree.failure = "CreateProcessW failed with " + std::to_string(error);
    return tree;
  }
  CloseHandle(first.hThread);
  CloseHandle(first.hProcess);
  // Ending the tests' debugger must not end the processes it let go.
  DebugSetProcessKillOnExit(FALSE);

  std::map<DWORD, std::size_t> running;  // process id -> index in tree.processes
  auto deadline = start + limit;
  auto only_helpers_left = [&] {
    for (const auto& [id, index] : running) {
      if (!session_helper(tree.processes[index].image)) return false;
    }
    return true;
  };
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 200)) {
      if (Clock::now() < deadline) continue;
      if (tree.timed_out) break;  // ended them and still not told they ended
      tree.timed_out = true;
      for (const auto& [id, index] : running) {
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
          TerminateProcess(process, 1);
          CloseHandle(process);
        }
      }
      // Ten more seconds for the exit events of the ended processes, which complete their entries
      // as usual, with exit code 1.
      deadline = Clock::now() + std::chrono::seconds(10);
      continue;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        const auto& info = event.u.CreateProcessInfo;
        // An index rather than a pointer, since push_back may move the entries.
        running[event.dwProcessId] = tree.processes.size();
        tree.processes.push_back({.image = image_of(info.hProcess),
                                  .command_line = command_line_of(info.hProcess),
                                  .started = since(start)});
        // The debugger has to close the file handle that comes with this event, as with a DLL
        // load; otherwise it would stay open.
        if (info.hFile) CloseHandle(info.hFile);
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        if (auto it = running.find(event.dwProcessId); it != running.end()) {
          tree.processes[it->second].exit_code = event.u.ExitProcess.dwExitCode;
          tree.processes[it->second].ended = since(start);
          running.erase(it);
        }
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT:
        // The first breakpoint of every process is the system's signal to its debugger; every
        // other exception goes back to the process as if no debugger were there.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      default:
        break;
    }
    // The process stays stopped until this call, so a new one has its command line read before its
    // own code runs.
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    // Checked only after the event is continued, so that the last process can finish its exit.
    if (running.empty() || only_helpers_left()) break;
  }
  // Detaches from the processes that are left, which run on without a debugger; their entries keep
  // STILL_ACTIVE.
  for (const auto& [id, index] : running) DebugActiveProcessStop(id);
  return tree;
}

// The first element is the program and is skipped: x.exe --flag "two words" gives --flag and two
// words. The array is one block, so a single LocalFree releases it.
std::vector<std::wstring> arguments_of(const std::wstring& command_line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::wstring> out;
  for (int i = 1; i < count; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

}  // namespace dovra::test
