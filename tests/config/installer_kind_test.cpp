#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "config/config.hpp"

namespace dovra::config {
namespace {

namespace fs = std::filesystem;

TEST(InstallerKind, DefaultIsNsis) {
  EXPECT_EQ(installer_kind(), shell::InstallerKind::kNsis);
}

// The marker rewrite runs the build machine's shell script; the Windows build tests it on the
// build machine with the program run under wine (installer_kind_windows.sh).
#ifndef _WIN32

// Runs a shell command; gives its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[256];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MarkerRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dovra-installer-kind-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    probe_ = dir_ / "probe";
    fs::copy_file(DOVRA_INSTALLER_KIND_PROBE, probe_, fs::copy_options::overwrite_existing);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int set_kind(const fs::path& binary, const std::string& kind) {
    return run(std::string(DOVRA_SOURCE_DIR "/scripts/set-installer-kind.sh '") + binary.string() +
               "' '" + kind + "' 2>/dev/null")
        .first;
  }

  fs::path dir_;
  fs::path probe_;
};

constexpr std::string_view kPrefix = "__DOVRA_INSTALLER_KIND__";

// The three code bytes after the marker's prefix in `binary`; empty without a marker.
std::string code_of(const fs::path& binary) {
  const std::string bytes = read_file(binary);
  const auto at = bytes.find(kPrefix);
  return at == std::string::npos ? "" : bytes.substr(at + kPrefix.size(), 3);
}

TEST_F(MarkerRewrite, EachKindIsWrittenAsItsCodeAndReadBackByTheProgram) {
  EXPECT_EQ(code_of(probe_), "NSS");
  EXPECT_EQ(run(probe_.string()).second, "nsis\n");
  const struct {
    std::string kind;
    std::string code;
  } cases[] = {{"deb", "DEB"}, {"rpm", "RPM"},  {"appimage", "APP"},
               {"msi", "MSI"}, {"none", "---"}, {"nsis", "NSS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string before = read_file(probe_);
    ASSERT_EQ(set_kind(probe_, c.kind), 0);
    std::string after = read_file(probe_);
    ASSERT_EQ(after.size(), before.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < after.size(); ++i) changed += after[i] != before[i];
    EXPECT_LE(changed, 3u);
    EXPECT_EQ(code_of(probe_), c.code);
    EXPECT_EQ(run(probe_.string()).second, c.kind + "\n");
  }
}

TEST_F(MarkerRewrite, OtherCodesNameNoKind) {
  std::string bytes = read_file(probe_);
  ASSERT_NE(bytes.find(kPrefix), std::string::npos);
  const auto at = bytes.find(kPrefix) + kPrefix.size();
  // "APP" last, read as a kind: the bytes written are the ones the program reads.
  for (std::string code : {"deb", "nsi", "msi", "Nss", "NS ", "APP"}) {
    SCOPED_TRACE(code);
    bytes.replace(at, 3, code);
    std::ofstream(probe_, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_EQ(run(probe_.string()).second, code == "APP" ? "appimage\n" : "none\n");
  }
}

TEST_F(MarkerRewrite, RefusesUnknownKindsAndFilesWithoutMarker) {
  std::string before = read_file(probe_);
  EXPECT_NE(set_kind(probe_, "exe"), 0);
  EXPECT_NE(set_kind(probe_, ""), 0);
  EXPECT_EQ(read_file(probe_), before);

  fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "no marker here";
  EXPECT_NE(set_kind(plain, "deb"), 0);
  EXPECT_EQ(read_file(plain), "no marker here");

  // Two markers: the script cannot tell which one is the program's.
  fs::path twice = dir_ / "twice";
  fs::copy_file(probe_, twice);
  std::ofstream(twice, std::ios::app | std::ios::binary) << read_file(probe_);
  EXPECT_NE(set_kind(twice, "deb"), 0);
}

#endif  // _WIN32

}  // namespace
}  // namespace dovra::config
