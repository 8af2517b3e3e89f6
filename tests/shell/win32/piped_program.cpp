#include "tests/shell/win32/piped_program.hpp"

namespace dovra::testing {

PipedProgram::PipedProgram(const std::wstring& program) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end_, &write_end, &inherit, 0)) {
    read_end_ = nullptr;
    return;
  }
  SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION started{};
  std::wstring command = L"\"" + program + L"\"";
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                     &started)) {
    process_ = started.hProcess;
    CloseHandle(started.hThread);
  }
  // Only the program holds the write end now: the reader meets the end of the pipe when it ends.
  CloseHandle(write_end);
  reader_ = std::thread([this] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end_, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      std::lock_guard guard(lock_);
      output_.append(buffer, n);
    }
  });
}

PipedProgram::~PipedProgram() {
  if (process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 1);
  }
  if (reader_.joinable()) reader_.join();
  if (process_ != nullptr) CloseHandle(process_);
  if (read_end_ != nullptr) CloseHandle(read_end_);
}

std::optional<DWORD> PipedProgram::wait(std::chrono::milliseconds limit) {
  if (process_ == nullptr ||
      WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  // The program has ended: the rest of what it wrote is in once the reader met the pipe's end.
  if (reader_.joinable()) reader_.join();
  DWORD status = 0;
  GetExitCodeProcess(process_, &status);
  return status;
}

std::string PipedProgram::output() {
  std::lock_guard guard(lock_);
  return output_;
}

}  // namespace dovra::testing
