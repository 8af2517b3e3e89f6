// Runs a command line and follows every process it starts, and every process those start, through
// the debugging interface: the system stops each new process before it runs its own code, so the
// command line it was given is read exactly, however briefly it lives.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {

struct StartedProcess {
  std::wstring image;         // the program's full path
  std::wstring command_line;  // as the process received it
  DWORD exit_code = STILL_ACTIVE;
  std::chrono::milliseconds started{0};  // since the first process was created
  std::chrono::milliseconds ended{0};
};

struct ProcessTree {
  std::vector<StartedProcess> processes;  // in the order they were created
  bool timed_out = false;                 // the ones left were ended
  std::string failure;                    // the first process could not be started

  // The processes whose program has this file name (compared without regard to case).
  std::vector<const StartedProcess*> named(std::wstring_view file_name) const;
};

// Runs `command_line` and waits until every process of its tree has ended, apart from wine's
// session helpers (the desktop, the menu builder), which are let go. After `limit` the remaining
// processes are ended. With `output`, the first process writes its standard output and error
// there.
ProcessTree run_process_tree(std::wstring command_line,
                             std::chrono::seconds limit = std::chrono::seconds(240),
                             const std::filesystem::path& output = {});

// The arguments of a command line as the program splits them (CommandLineToArgvW), without the
// program itself.
std::vector<std::wstring> arguments_of(const std::wstring& command_line);

}  // namespace dovra::test
