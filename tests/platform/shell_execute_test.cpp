// The posix stand-in of the shell's "open" verb: a detached program that gets the parameters
// split by the Windows rules and none of our descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::platform {
namespace {

using app::fakes::TempDir;

// The file's content once the started program has written it completely (its last line ends
// with "done"); empty when it never does within a generous wait.
std::string wait_for_output(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    if (text.ends_with("done\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

TEST(ShellExecute, StartsTheProgramWithTheSplitParameters) {
  TempDir dir;
  const auto out = dir.path() / "out.txt";
  const std::string parameters = R"(-c "printf '[%s]\n' \"$@\" > ')" + out.string() +
                                 R"('; echo done >> ')" + out.string() +
                                 R"('" sh one "two words" "" a\"b C:\dir\ "x\\")";
  auto started = current().shell_execute("/bin/sh", parameters);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(wait_for_output(out), "[one]\n[two words]\n[]\n[a\"b]\n[C:\\dir\\]\n[x\\]\ndone\n");
}

TEST(ShellExecute, LooksUpAProgramNameInPath) {
  TempDir dir;
  const auto out = dir.path() / "out.txt";
  auto started = current().shell_execute("sh", "-c \"echo done > '" + out.string() + "'\"");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(wait_for_output(out), "done\n");
}

// The program runs in a session of its own, is not our child (nothing of it is left for us to
// reap) and holds none of our descriptors, so none of our file locks either.
TEST(ShellExecute, DetachesTheProgram) {
  TempDir dir;
  const auto out = dir.path() / "out.txt";
  const auto held = dir.path() / "held";
  const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT, 0600);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  const std::string script = "cut -d' ' -f6 /proc/$$/stat > '" + out.string() +
                             "'; echo $PPID >> '" + out.string() + "'; if [ -e /proc/$$/fd/" +
                             std::to_string(fd) + " ]; then echo open; else echo closed; fi >> '" +
                             out.string() + "'; echo done >> '" + out.string() + "'";
  auto started = current().shell_execute("/bin/sh", "-c \"" + script + "\"");
  ::close(fd);
  ASSERT_TRUE(started) << started.error().message;

  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::istringstream lines(wait_for_output(out));
  long session = 0, parent = 0;
  std::string descriptor;
  lines >> session >> parent >> descriptor;
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_NE(parent, static_cast<long>(::getpid()));
  EXPECT_EQ(descriptor, "closed");
}

TEST(ShellExecute, ReportsAProgramThatCannotStart) {
  TempDir dir;
  const auto not_executable = dir.path() / "installer.exe";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  struct Case {
    std::filesystem::path program;
    int code;
  };
  const Case cases[] = {
      {dir.path() / "missing.exe", ENOENT},
      {"dovra-no-such-program.exe", ENOENT},
      {not_executable, EACCES},
  };
  for (const auto& c : cases) {
    auto started = current().shell_execute(c.program, "/P /R");
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().code, c.code) << c.program;
    EXPECT_EQ(started.error().message, std::strerror(c.code)) << c.program;
  }
}

}  // namespace
}  // namespace dovra::platform
