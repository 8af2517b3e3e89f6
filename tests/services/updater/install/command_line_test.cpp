// The installer command lines: argument forms, parameters per installer kind and mode, and the
// msiexec program.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "services/updater/install/install.hpp"

namespace dovra::updater {
namespace {

using shell::InstallerKind;

struct FormCase {
  std::string arg;
  std::string form;
};

TEST(InstallerArguments, NsisForm) {
  const FormCase cases[] = {
      {"plain", "plain"},
      {"--flag=1", "--flag=1"},
      {"with space", R"("with space")"},
      {"a\tb", "\"a\tb\""},
      {"/flag", R"("/flag")"},
      {"https://dovra.example/x", R"("https://dovra.example/x")"},
      {"", R"("")"},
      // Backslashes are literal unless a quote follows them.
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(C:\my dir\\)", R"("C:\my dir\\\\")"},
      // Before a quote, n backslashes become 2n+1.
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(say "hi" now)", R"("say \"hi\" now")"},
      {R"(x\\"y z)", R"("x\\\\\"y z")"},
      {"-name=value with space", R"("-name=value with space")"},
  };
  for (const auto& c : cases) EXPECT_EQ(nsis_argument(c.arg), c.form) << c.arg;
}

TEST(InstallerArguments, MsiForm) {
  const FormCase cases[] = {
      {"", R"("""")"},
      {"plain", "plain"},
      {"/flag", "/flag"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {"with space", R"(""with space"")"},
      {"-name=value with space", R"(-name=""value with space"")"},
      {"-flag=a=b c", R"(-flag=""a=b c"")"},
      {"=x y", R"(""=x y"")"},
      {"-x y", R"(""-x y"")"},
      {R"(a"b)", R"(""a""""b"")"},
      {R"(say "hi")", R"(""say """"hi"""""")"},
      {R"(-x="y")", R"(-x=""""""y"""""")"},
      // A tab separates arguments once the property is a command line again, so it asks for
      // quotes; a slash does not. A quote in the name of "-name=value" puts the whole argument
      // between quotes, as does a space or a tab in it. Backslashes before a quote would escape it,
      // so they are doubled.
      {"a\tb", "\"\"a\tb\"\""},
      {"\t", "\"\"\t\"\""},
      {"-a\tb=c", "\"\"-a\tb=c\"\""},
      {"-a b=c", R"(""-a b=c"")"},
      {R"(-"=)", R"(""-""""="")"},
      {"/x", "/x"},
      {R"(C:\my dir\)", R"(""C:\my dir\\"")"},
      {R"(-dir=C:\my dir\)", R"(-dir=""C:\my dir\\"")"},
      {R"(a\"b c)", R"(""a\\""""b c"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(msi_argument(c.arg), c.form) << c.arg;
}

// The arguments the relaunched program gets back from each form, by the rules that split a
// command line on Windows. For MSI, msiexec first reads LAUNCHAPPARGS="..." as a quoted
// property value, in which two double quotes stand for one.
TEST(InstallerArguments, SurviveTheRoundTrip) {
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "with space",
                                         "/flag",
                                         R"(C:\dir\)",
                                         R"(C:\my dir\)",
                                         R"(C:\my dir\\)",
                                         R"(a"b)",
                                         R"(a\"b c)",
                                         R"(say "hi" now)",
                                         "-name=value with space",
                                         R"(-dir=C:\my dir\)",
                                         "dovra://open?x=1&y=2",
                                         "tab\there",
                                         "\t",
                                         R"(-"=)",
                                         R"(-a"b=c d)",
                                         "-a b=c",
                                         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"};

  std::vector<std::string> nsis;
  for (const auto& arg : args) nsis.push_back(nsis_argument(arg));
  EXPECT_EQ(platform::split_command_line(fmt::format("{}", fmt::join(nsis, " "))), args);

  std::vector<std::string> msi;
  for (const auto& arg : args) msi.push_back(msi_argument(arg));
  std::string value = fmt::format("{}", fmt::join(msi, " "));
  std::string unquoted;
  for (std::size_t i = 0; i < value.size(); ++i) {
    unquoted.push_back(value[i]);
    if (value[i] == '"') {
      ASSERT_TRUE(i + 1 < value.size() && value[i + 1] == '"') << "lone quote in " << value;
      ++i;
    }
  }
  EXPECT_EQ(platform::split_command_line(unquoted), args);
}

struct ParametersCase {
  InstallerKind kind;
  InstallMode mode;
  std::vector<std::string> launch_args;
  std::vector<std::string> installer_args;
  std::string parameters;
};

TEST(InstallerParameters, PerKindAndMode) {
  const InstallerKind nsis = InstallerKind::kNsis, msi = InstallerKind::kMsi;
  const ParametersCase cases[] = {
      {nsis, InstallMode::kPassive, {}, {}, "/P /R /UPDATE /ARGS"},
      {nsis, InstallMode::kQuiet, {}, {}, "/S /R /UPDATE /ARGS"},
      {nsis, InstallMode::kBasicUi, {}, {}, "/UPDATE /ARGS"},
      {nsis,
       InstallMode::kPassive,
       {"one", "two", "three four"},
       {},
       R"(/P /R /UPDATE /ARGS one two "three four")"},
      {nsis, InstallMode::kPassive, {"/x", ""}, {}, R"(/P /R /UPDATE /ARGS "/x" "")"},
      {nsis,
       InstallMode::kQuiet,
       {"a b"},
       {"/D=C:\\Apps x", "/NCRC"},
       R"(/S /R /UPDATE /ARGS "a b" /D=C:\Apps x /NCRC)"},
      // An argument that is not UTF-8 is written as text first.
      {nsis,
       InstallMode::kPassive,
       {"a\xff"
        "b"},
       {},
       "/P /R /UPDATE /ARGS a\xef\xbf\xbd"
       "b"},
      {msi,
       InstallMode::kPassive,
       {},
       {},
       R"(/i "C:\T\app.msi" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {msi,
       InstallMode::kQuiet,
       {},
       {},
       R"(/i "C:\T\app.msi" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {msi,
       InstallMode::kBasicUi,
       {},
       {},
       R"(/i "C:\T\app.msi" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
      {msi,
       InstallMode::kPassive,
       {"one", "-name=value with space", ""},
       {"TARGETDIR=C:\\x y"},
       R"(/i "C:\T\app.msi" /passive /promptrestart TARGETDIR=C:\x y AUTOLAUNCHAPP=True )"
       R"(LAUNCHAPPARGS="one -name=""value with space"" """"")"},
  };
  for (const auto& c : cases) {
    const InstallerPackage installer{c.kind, c.kind == msi ? R"(C:\T\app.msi)" : "setup.exe"};
    EXPECT_EQ(installer_parameters(installer, c.mode, c.launch_args, c.installer_args),
              c.parameters);
  }
}

TEST(InstallerParameters, MsiexecFromSystemRoot) {
  EXPECT_EQ(msiexec_program(std::nullopt), "msiexec.exe");
  EXPECT_EQ(msiexec_program(R"(C:\Windows)"), R"(C:\Windows\System32\msiexec.exe)");
  EXPECT_EQ(msiexec_program("C:\\\xff"), "msiexec.exe");
}

}  // namespace
}  // namespace dovra::updater
