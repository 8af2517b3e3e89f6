// Preparing the installer: what the package is, the working folder, extraction of zip archives
// and the choice of the installer among the extracted files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "services/updater/install/install.hpp"
#include "tests/services/updater/install/fixtures.hpp"
#include "tests/src/fake_platform.hpp"

namespace dovra::updater {
namespace {

using app::fakes::FakePlatform;
using app::fakes::ScopedPlatform;
using app::fakes::TempDir;
using shell::InstallerKind;
using testing::Bytes;
using testing::bytes_of;
using testing::installers;
using testing::read_bytes;
using testing::zip_with_names;
using testing::zip_with_tool;
using testing::ZipEntry;

constexpr std::string_view kInvalidPath = "invalid Zip archive: Invalid file path";
constexpr std::string_view kNotFound = "binary for the current target not found in the archive";

// Lists everything below the folder by relative path, with "/" after directories. The names are
// sorted because directory iteration has no fixed order.
std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.push_back(std::filesystem::relative(entry.path(), folder).string() +
                    (entry.is_directory() ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A test platform whose temporary folder is a fresh folder of the test.
struct Prepared {
  TempDir dir;
  FakePlatform os;
  ScopedPlatform scoped{os};
  // One level below `dir`, so that a listing of `dir` also shows files that escaped from the
  // temporary folder. It is initialized from `dir`, which must therefore be declared earlier.
  std::filesystem::path temp = dir.path() / "temp";

  Prepared() {
    std::filesystem::create_directories(temp);
    os.temp = temp;
  }

  std::expected<InstallerPackage, std::string> prepare(const Bytes& package) {
    return prepare_installer("Dovra", "1.2.3", package);
  }
  // The working folders made so far.
  std::vector<std::filesystem::path> folders() const {
    // In no particular order, so tests take an element only when they expect a single folder.
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(temp)) {
      found.push_back(entry.path());
    }
    return found;
  }
};

TEST(RecognizePackage, ByTheFirstBytes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    std::optional<PackageFormat> format;
  };
  // The sv suffix keeps the full length of literals with a zero byte: "MZ\x90\x00" is four bytes,
  // where a plain C string would end after three. The spanning marker PK00 counts only when a
  // local file header follows it, and a compound file needs all eight signature bytes, so seven
  // give an error.
  const Case cases[] = {
      {"PK\x03\x04rest"sv, PackageFormat::kZip},
      {"PK\x05\x06"sv, PackageFormat::kZip},
      {"PK\x07\x08"sv, PackageFormat::kZip},
      {"PK00PK\x03\x04"sv, PackageFormat::kZip},
      {"MZ"sv, PackageFormat::kExecutable},
      {"MZ\x90\x00"sv, PackageFormat::kExecutable},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, PackageFormat::kCompoundFile},
      // The zip test comes first.
      {"PK\x03\x04MZ"sv, PackageFormat::kZip},
      {""sv, std::nullopt},
      {"P"sv, std::nullopt},
      {"PK\x03"sv, std::nullopt},
      {"PK\x01\x02"sv, std::nullopt},
      {"PK00PK\x05\x06"sv, std::nullopt},
      {"M"sv, std::nullopt},
      {"ZM"sv, std::nullopt},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"sv, std::nullopt},
      {"%PDF-1.7"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = recognize_package(bytes_of(c.bytes));
    if (c.format) {
      // ASSERT rather than EXPECT, since the next line dereferences the result and that needs a
      // value.
      ASSERT_TRUE(result) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(*result, *c.format) << ::testing::PrintToString(c.bytes);
    } else {
      ASSERT_FALSE(result) << ::testing::PrintToString(c.bytes);
      EXPECT_EQ(result.error(), "invalid updater binary format");
    }
  }
}

TEST(PrepareInstaller, WritesABareInstallerAsItIs) {
  const auto& made = installers();
  struct Case {
    // A reference to the bytes held by installers(), which live until the program ends, so the
    // table copies no package.
    const Bytes& package;
    const char* tool;
    InstallerKind kind;
    const char* file_name;
  };
  const Case cases[] = {
      {made.nsis, "makensis", InstallerKind::kNsis, "Dovra-1.2.3-installer.exe"},
      {made.msi, "wixl", InstallerKind::kMsi, "Dovra-1.2.3-installer.msi"},
  };
  for (const auto& c : cases) {
    // Skipping returns from the whole test, so one missing tool also ends the loop.
    DOVRA_REQUIRE_FIXTURE(c.package, c.tool);
    Prepared prepared;
    const auto installer = prepared.prepare(c.package);
    ASSERT_TRUE(installer) << installer.error();
    EXPECT_EQ(installer->kind, c.kind);
    const auto folders = prepared.folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(installer->path, folders[0] / c.file_name);
    EXPECT_EQ(read_bytes(installer->path), c.package);
    // The exact listing shows that no temporary or partial file is left beside the installer.
    EXPECT_EQ(listing(folders[0]), std::vector<std::string>{c.file_name});
  }
}

// Six characters of A-Z, a-z, 0-9; bytes from 248 up are drawn again rather than folded onto
// the first characters of the alphabet.
TEST(PrepareInstaller, NamesTheWorkingFolderFromRandomBytes) {
  Prepared prepared;
  // 255, 250 and 248 are dropped, as 248 is 4 * 62 and higher bytes would favour some characters.
  // Then 0 gives A, 61 gives 9, 62 wraps to A, 247 % 62 = 61 gives 9, 25 gives Z and 26 gives a.
  // That makes six characters, so 123 has no effect on the name.
  prepared.os.random_data = {255, 250, 248, 0, 61, 62, 247, 25, 26, 123};
  ASSERT_TRUE(prepared.prepare(bytes_of("MZ")));
  const auto folders = prepared.folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename(), "Dovra-1.2.3-updater-A9A9Za");
}

TEST(PrepareInstaller, EachLaunchGetsItsOwnFolder) {
  Prepared prepared;
  // These bytes give the suffix BCDEFG and the reversed ones below give GFEDCB. Equal bytes would
  // make the second call fail, because an existing folder is refused.
  prepared.os.random_data = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(prepared.prepare(bytes_of("MZ")));
  prepared.os.random_data = {6, 5, 4, 3, 2, 1};
  ASSERT_TRUE(prepared.prepare(bytes_of("MZ")));
  EXPECT_EQ(prepared.folders().size(), 2u);
}

TEST(PrepareInstaller, ReportsSystemFailures) {
  {
    Prepared prepared;
    // The system's message is passed on with its code appended in parentheses.
    prepared.os.random_error = platform::OsError{5, "Access is denied."};
    const auto installer = prepared.prepare(bytes_of("MZ"));
    ASSERT_FALSE(installer);
    EXPECT_EQ(installer.error(), "Access is denied. (os error 5)");
  }
  {
    Prepared prepared;
    // Only the working folder is created, not its parents, so a missing temporary folder is an
    // error.
    prepared.os.temp = prepared.temp / "missing";
    const auto installer = prepared.prepare(bytes_of("MZ"));
    ASSERT_FALSE(installer);
    EXPECT_EQ(installer.error(), "No such file or directory (os error 2)");
  }
  {
    // A folder of that name is already there: it is not ours to write into.
    Prepared prepared;
    // Zero bytes map to A, which makes the suffix AAAAAA and so the very name of the folder
    // created next.
    prepared.os.random_data = {0};
    std::filesystem::create_directory(prepared.temp / "Dovra-1.2.3-updater-AAAAAA");
    const auto installer = prepared.prepare(bytes_of("MZ"));
    ASSERT_FALSE(installer);
    EXPECT_EQ(installer.error(), "File exists (os error 17)");
  }
}

TEST(PrepareInstaller, RefusesANameThatWouldLeaveTheTemporaryFolder) {
  // The version becomes part of the folder and file names, so separators of both kinds, a colon
  // and ".." are refused, and so is an empty version.
  for (const char* version : {"../1.2.3", "1.2.3\\..\\x", "C:1", "..", ""}) {
    Prepared prepared;
    // Called directly because Prepared::prepare always passes version 1.2.3.
    const auto installer = prepare_installer("Dovra", version, bytes_of("MZ"));
    EXPECT_FALSE(installer) << version;
    EXPECT_TRUE(prepared.folders().empty()) << version;
  }
}

TEST(PrepareInstaller, RandomBytesAreNoPackage) {
  std::mt19937 generator(42);
  Bytes package(4096);
  // The seed is fixed, so the bytes repeat in each run; the first is then set to zero, which rules
  // out a chance match with a signature.
  for (auto& byte : package) byte = static_cast<std::uint8_t>(generator());
  package[0] = 0x00;
  Prepared prepared;
  const auto installer = prepared.prepare(package);
  ASSERT_FALSE(installer);
  EXPECT_EQ(installer.error(), "invalid updater binary format");
  // The format is recognized before the working folder is made, so an unknown package leaves
  // nothing on disk.
  EXPECT_TRUE(prepared.folders().empty());
}

TEST(PrepareInstaller, FindsTheMsiBesideAFolderInAZip) {
  const auto& made = installers();
  DOVRA_REQUIRE_FIXTURE(made.msi, "wixl");
  // The folder is added first, so its entries come before the MSI in the archive and the search
  // has to pass over them.
  const Bytes archive =
      zip_with_tool({{"docs/readme.txt", bytes_of("read me\n")}, {"Dovra_1.2.3_x64.msi", made.msi}},
                    {"docs", "Dovra_1.2.3_x64.msi"});
  ASSERT_FALSE(archive.empty()) << "zip failed";
  Prepared prepared;
  const auto installer = prepared.prepare(archive);
  ASSERT_TRUE(installer) << installer.error();
  const auto folder = prepared.folders().at(0);
  EXPECT_EQ(installer->kind, InstallerKind::kMsi);
  EXPECT_EQ(installer->path, folder / "Dovra_1.2.3_x64.msi");
  EXPECT_EQ(read_bytes(installer->path), made.msi);
  EXPECT_EQ(listing(folder),
            (std::vector<std::string>{"Dovra_1.2.3_x64.msi", "docs/", "docs/readme.txt"}));
  EXPECT_EQ(read_bytes(folder / "docs" / "readme.txt"), bytes_of("read me\n"));
}

TEST(PrepareInstaller, ChoosesTheFirstInstallerInWindowsListingOrder) {
  // Byte order would pick "B.msi" and lower-case order "_old.msi"; Windows lists the names
  // compared upper-cased, which puts "a.exe" first. A folder named like an installer and files
  // below the top level do not count.
  const Bytes archive = zip_with_tool({{"_old.msi", bytes_of("msi")},
                                       {"B.msi", bytes_of("msi")},
                                       {"0.exe/inner.exe", bytes_of("MZ")},
                                       {"a.exe", bytes_of("MZ nsis")}},
                                      {"B.msi", "_old.msi", "0.exe", "a.exe"});
  ASSERT_FALSE(archive.empty()) << "zip failed";
  Prepared prepared;
  const auto installer = prepared.prepare(archive);
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_EQ(installer->kind, InstallerKind::kNsis);
  EXPECT_EQ(installer->path.filename(), "a.exe");
}

TEST(PrepareInstaller, NeedsAnInstallerWithALowerCaseExtensionAtTheTop) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Bytes>> files;
    std::vector<std::string> order;
  };
  // Only the last extension counts, so "setup.exe.txt" is no installer. In the "deeper" case the
  // order names just the folder, and the zip tool adds the file below it by recursion.
  const Case cases[] = {
      {"capitals", {{"SETUP.EXE", bytes_of("MZ")}}, {"SETUP.EXE"}},
      {"mixed case", {{"setup.Msi", bytes_of("msi")}}, {"setup.Msi"}},
      {"other extension", {{"setup.exe.txt", bytes_of("MZ")}}, {"setup.exe.txt"}},
      {"deeper", {{"bin/setup.exe", bytes_of("MZ")}}, {"bin"}},
  };
  for (const auto& c : cases) {
    const Bytes archive = zip_with_tool(c.files, c.order);
    ASSERT_FALSE(archive.empty()) << c.what;
    Prepared prepared;
    const auto installer = prepared.prepare(archive);
    ASSERT_FALSE(installer) << c.what;
    EXPECT_EQ(installer.error(), kNotFound) << c.what;
  }
}

TEST(PrepareInstaller, AnEmptyArchiveHasNoInstaller) {
  // An end-of-central-directory record alone, 22 bytes long: after the signature, zeros stand for
  // no entries and no comment. It is a valid zip, so the error comes from the choice of the
  // installer and not from opening the archive.
  Bytes empty = bytes_of("PK\x05\x06");
  empty.resize(22, 0);
  Prepared prepared;
  const auto installer = prepared.prepare(empty);
  ASSERT_FALSE(installer);
  EXPECT_EQ(installer.error(), kNotFound);
}

TEST(ExtractZip, RefusesNamesThatLeaveTheFolderBeforeWritingAnything) {
  // Both slashes separate components. A colon is refused wherever it stands, as it can name a
  // drive or a file stream. Components of only dots and spaces, such as "..." or ". .", are
  // refused because Windows drops trailing dots and spaces. "sub/.." stays inside but names the
  // working folder itself, which cannot be written as a file.
  const char* names[] = {
      "../evil.exe",    "..\\evil.exe", "a/../../evil.exe",      "a\\..\\..\\evil.exe",
      "/evil.exe",      "\\evil.exe",   "//host/share/evil.exe", "C:evil.exe",
      "C:/evil.exe",    "C:\\evil.exe", "setup.exe:stream",      "a/.../evil.exe",
      "a/. ./evil.exe", "sub/..",
  };
  for (const char* name : names) {
    Prepared prepared;
    // The bad name stands third, after entries that would be accepted. Finding no first.exe
    // afterwards shows that all names are checked before the first write.
    const Bytes archive =
        zip_with_names({{"first.exe", "MZ"}, {"sub/", ""}, {name, "MZ evil"}, {"last.exe", "MZ"}});
    ASSERT_FALSE(archive.empty()) << name;
    const auto installer = prepared.prepare(archive);
    ASSERT_FALSE(installer) << name;
    EXPECT_EQ(installer.error(), kInvalidPath) << name;
    // The working folder stays behind, empty; nothing lands beside it.
    ASSERT_EQ(prepared.folders().size(), 1u) << name;
    EXPECT_TRUE(listing(prepared.folders()[0]).empty()) << name;
    // Lists from above the temporary folder: "../evil.exe" would appear as temp/evil.exe, and a
    // name climbing one level more as evil.exe.
    EXPECT_EQ(listing(prepared.dir.path()),
              (std::vector<std::string>{"temp/",
                                        "temp/" + prepared.folders()[0].filename().string() + "/"}))
        << name;
  }
}

TEST(ExtractZip, AcceptsNamesThatStayInside) {
  Prepared prepared;
  // A ".." is fine while the path stays at or below the folder: "docs/../notes.txt" goes down one
  // level and back up, and becomes notes.txt. Empty and "." components are dropped, and "./" is
  // the folder itself and adds nothing. No entry exists for docs or docs/guide, so parents are
  // created as files need them.
  const Bytes archive = zip_with_names({{"./setup.exe", "MZ one"},
                                        {"docs\\guide\\readme.txt", "guide"},
                                        {"docs/../notes.txt", "notes"},
                                        {"docs//twice.txt", "twice"},
                                        {"./", ""}});
  ASSERT_FALSE(archive.empty());
  const auto installer = prepared.prepare(archive);
  ASSERT_TRUE(installer) << installer.error();
  const auto folder = prepared.folders().at(0);
  EXPECT_EQ(installer->path, folder / "setup.exe");
  EXPECT_EQ(listing(folder),
            (std::vector<std::string>{"docs/", "docs/guide/", "docs/guide/readme.txt",
                                      "docs/twice.txt", "notes.txt", "setup.exe"}));
  EXPECT_EQ(read_bytes(folder / "docs" / "guide" / "readme.txt"), bytes_of("guide"));
}

TEST(ExtractZip, WritesLinksAsPlainFiles) {
  Prepared prepared;
  const Bytes archive = zip_with_names(
      {{"setup.exe", "MZ"}, {"link", "/etc/passwd"}}, [](zip_t* zip, zip_uint64_t index) {
        // Index 1 is the second entry, "link". The Unix file mode sits in the upper 16 bits of the
        // external attributes, hence the shift; S_IFLNK marks the entry as a symbolic link.
        if (index == 1) {
          zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX,
                                           static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
      });
  ASSERT_FALSE(archive.empty());
  const auto installer = prepared.prepare(archive);
  ASSERT_TRUE(installer) << installer.error();
  const auto link = prepared.folders().at(0) / "link";
  // symlink_status does not follow links. A plain status check would follow a real link to its
  // target and could pass by mistake.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(link)));
  EXPECT_EQ(read_bytes(link), bytes_of("/etc/passwd"));
}

// Replaces the compression method of the only entry in both of its headers.
Bytes with_compression_method(Bytes archive, std::uint8_t method) {
  // In the local header, at the start of the archive, the method is the two-byte little-endian
  // field at offset 8.
  archive[8] = method;
  archive[9] = 0;
  const std::string_view central = "PK\x01\x02";
  // The central header also holds the version that made the entry, which moves its method field to
  // offset 10. The archive must contain such a header, since the result of the search is used
  // without a check.
  const auto at = std::search(archive.begin(), archive.end(), central.begin(), central.end());
  at[10] = method;
  at[11] = 0;
  return archive;
}

TEST(ExtractZip, ReportsUnreadableArchives) {
  const Bytes good = zip_with_names({{"setup.exe", "MZ installer bytes"}});
  ASSERT_FALSE(good.empty());

  // The first half keeps the zip signature but loses the central directory at the end, without
  // which the archive cannot be opened.
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes corrupted = good;
  const std::string_view content = "installer";
  // Entries are stored uncompressed, so the text can be found as it is. Flipping 0x20 turns "i"
  // into "I": the size and headers stay right and only the checksum fails.
  std::search(corrupted.begin(), corrupted.end(), content.begin(), content.end())[0] ^= 0x20;

  struct Case {
    const char* what;
    Bytes archive;
    std::string message;
  };
  // Each archive passes recognition as a zip, so the errors come from opening or reading it. The
  // prefix tells a damaged archive ("invalid") from one that uses a feature which cannot be read
  // ("unsupported").
  const Case cases[] = {
      {"truncated", truncated, "invalid Zip archive: Not a zip archive"},
      {"bad checksum", corrupted, "invalid Zip archive: CRC error"},
      {"imploded", with_compression_method(good, 6),
       "unsupported Zip archive: Compression method not supported"},
      {"spanned marker only", bytes_of("PK00PK\x03\x04"), "invalid Zip archive: Not a zip archive"},
  };
  for (const auto& c : cases) {
    Prepared prepared;
    const auto installer = prepared.prepare(c.archive);
    ASSERT_FALSE(installer) << c.what;
    EXPECT_EQ(installer.error(), c.message) << c.what;
  }
}

TEST(ExtractZip, RefusesEncryptedEntries) {
  Prepared prepared;
  bool encrypted = false;
  const Bytes archive = zip_with_names({{"setup.exe", "MZ"}}, [&](zip_t* zip, zip_uint64_t index) {
    // Returns 0 on success; a libzip built without encryption support fails here, and the test is
    // then skipped.
    encrypted = zip_file_set_encryption(zip, index, ZIP_EM_AES_256, "secret") == 0;
  });
  if (!encrypted) GTEST_SKIP() << "this libzip cannot encrypt";
  ASSERT_FALSE(archive.empty());
  const auto installer = prepared.prepare(archive);
  ASSERT_FALSE(installer);
  EXPECT_EQ(installer.error(), "unsupported Zip archive: Encryption method not supported");
  // The working folder exists by now, but the refusal leaves no partly written setup.exe in it.
  EXPECT_TRUE(listing(prepared.folders().at(0)).empty());
}

TEST(WindowsListingOrder, ComparesUpperCased) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Each `a` is listed before its `b`.
  const Case cases[] = {
      {"a.exe", "B.msi"}, {"a.exe", "_old.msi"},      {"Z.exe", "_a.msi"},       {"0.exe", "A.exe"},
      {"ab", "abc"},      {"SETUP.exe", "setup.exe"}, {"x.msi", "\xc3\xa9.exe"},
  };
  // Both directions are checked, as a sort needs a strict order. "Z.exe" comes before "_a.msi"
  // because Z is 0x5A and the underscore 0x5F, while "a.exe" does so only once upper-cased.
  // "SETUP.exe" and "setup.exe" are equal in upper case, yet one must still come first, so the
  // choice between them does not depend on the order of the directory.
  for (const auto& c : cases) {
    EXPECT_TRUE(windows_listing_less(c.a, c.b)) << c.a << " < " << c.b;
    EXPECT_FALSE(windows_listing_less(c.b, c.a)) << c.b << " < " << c.a;
  }
}

}  // namespace
}  // namespace dovra::updater
