// A Windows program started by a test with its standard output and error on one pipe, read while
// it runs (dovra.exe under wine, from the end-to-end tests and the start-up test).
#pragma once

#include <windows.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dovra::testing {

class PipedProgram {
 public:
  // Starts `program` (a path) with this process's environment; started() tells whether it runs.
  explicit PipedProgram(const std::wstring& program);
  // Ends the program if it still runs.
  ~PipedProgram();
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  bool started() const { return process_ != nullptr; }
  // The exit status, or nullopt while it still runs after `limit`. Once it gives a status,
  // output() holds all the program wrote.
  std::optional<DWORD> wait(std::chrono::milliseconds limit);
  // What the program wrote so far, standard output and error together.
  std::string output();

 private:
  HANDLE process_ = nullptr;
  HANDLE read_end_ = nullptr;
  std::thread reader_;
  std::mutex lock_;
  std::string output_;
};

}  // namespace dovra::testing
