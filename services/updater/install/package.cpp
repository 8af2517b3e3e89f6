#include "services/updater/install/package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "services/updater/install/utf8_path.hpp"
#include "services/updater/install/zip_library.hpp"

namespace dovra::updater {

namespace {

constexpr std::string_view kInvalidFormat = "invalid updater binary format";
constexpr std::string_view kNotFound = "binary for the current target not found in the archive";
constexpr std::string_view kInvalidPath = "invalid Zip archive: Invalid file path";

std::string os_failure(const std::error_code& error) {
  return platform::describe(platform::OsError::from(error));
}

std::string errno_failure(int code) {
  return platform::describe(platform::OsError::from_errno(code));
}

bool starts_with_bytes(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// A release's application name or version becomes part of a file name: it must not be able to
// name another folder or hold a character Windows refuses in file names.
bool usable_in_file_name(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").contains(c);
  });
}

// Six characters of A-Z, a-z, 0-9 from the system's random source. Bytes of 248 and above are
// drawn again, so that each character is equally likely (248 = 4 * 62).
std::expected<std::string, std::string> random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix;
  while (suffix.size() < 6) {
    std::array<std::uint8_t, 16> bytes{};
    auto drawn = platform::current().random_bytes(bytes);
    if (!drawn) return std::unexpected(platform::describe(drawn.error()));
    for (const std::uint8_t byte : bytes) {
      if (byte >= 248) continue;
      suffix.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (suffix.size() == 6) break;
    }
  }
  return suffix;
}

std::expected<std::filesystem::path, std::string> create_working_folder(std::string_view app_name,
                                                                        std::string_view version) {
  if (!usable_in_file_name(app_name) || !usable_in_file_name(version)) {
    return std::unexpected(fmt::format(
        "the application name or version cannot be used in a file name: {}-{}", app_name, version));
  }
  auto suffix = random_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  const auto folder = platform::current().temp_dir() /
                      utf8_path(fmt::format("{}-{}-updater-{}", app_name, version, *suffix));
  std::error_code error;
  // A new folder every time: one that is already there is not ours.
  if (!std::filesystem::create_directory(folder, error)) {
    if (!error) error = std::make_error_code(std::errc::file_exists);
    return std::unexpected(os_failure(error));
  }
  return folder;
}

class FileWriter {
 public:
  explicit FileWriter(const std::filesystem::path& path) {
#ifdef _WIN32
    file_ = ::_wfopen(path.c_str(), L"wb");
#else
    file_ = std::fopen(path.c_str(), "wb");
#endif
    if (file_ == nullptr) error_ = errno != 0 ? errno : EIO;
  }
  ~FileWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  bool write(const void* data, std::size_t size) {
    if (file_ == nullptr) return false;
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
      error_ = errno != 0 ? errno : EIO;
      return false;
    }
    return true;
  }
  // Closes the file; the message of the first failure, if any.
  std::expected<void, std::string> close() {
    if (file_ != nullptr) {
      errno = 0;
      const bool closed = std::fclose(file_) == 0;
      file_ = nullptr;
      if (!closed && error_ == 0) error_ = errno != 0 ? errno : EIO;
    }
    if (error_ != 0) return std::unexpected(errno_failure(error_));
    return {};
  }

 private:
  std::FILE* file_ = nullptr;
  int error_ = 0;
};

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) {
  FileWriter writer(path);
  writer.write(bytes.data(), bytes.size());
  return writer.close();
}

// --- Zip archives ---

// The loaded library: extract_zip() loads it before anything else here is called.
const ZipLibrary& zip() {
  return *zip_library();
}

struct ZipArchiveCloser {
  void operator()(zip_t* archive) const { zip().discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip().file_close(file); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipArchiveCloser>;
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The zip reader's failure in the three forms the page sees.
std::string zip_failure(zip_error_t* error) {
  const int code = zip().error_code_zip(error);
  const char* text = zip().error_strerror(error);
  switch (code) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN:
    case ZIP_ER_WRITE:
    case ZIP_ER_CLOSE:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_RENAME:
    case ZIP_ER_REMOVE:
    case ZIP_ER_MEMORY:
      return "i/o error";
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_OPNOTSUPP:
      return fmt::format("unsupported Zip archive: {}", text);
    default:
      return fmt::format("invalid Zip archive: {}", text);
  }
}

std::string zip_failure_of_code(int code) {
  zip_error_t error;
  zip().error_init_with_code(&error, code);
  std::string message = zip_failure(&error);
  zip().error_fini(&error);
  return message;
}

std::string archive_failure(zip_t* archive) {
  return zip_failure(zip().get_error(archive));
}

// A name made only of dots and spaces other than "." and "..": Windows drops trailing dots and
// spaces from a name, which would make it name this folder or the one above.
bool dots_and_spaces_only(std::string_view part) {
  return part.find_first_not_of(". ") == std::string_view::npos;
}

// The folders and file name an entry's name places below the working folder. Both "/" and "\" are
// separators, as they are on Windows. A name that starts at a root, holds a drive or stream colon
// or climbs above the folder is refused.
std::expected<std::vector<std::string>, std::string> entry_parts(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' || name.contains(':')) {
    return std::unexpected(std::string(kInvalidPath));
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::unexpected(std::string(kInvalidPath));
      parts.pop_back();
      continue;
    }
    if (dots_and_spaces_only(part)) return std::unexpected(std::string(kInvalidPath));
    parts.emplace_back(part);
  }
  return parts;
}

struct Entry {
  zip_uint64_t index = 0;
  std::filesystem::path path;  // below the folder
  bool directory = false;
};

std::expected<void, std::string> extract_entry(zip_t* archive, const Entry& entry) {
  std::error_code error;
  const auto parent = entry.directory ? entry.path : entry.path.parent_path();
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(os_failure(error));
  if (entry.directory) return {};

  ZipFile file(zip().file_open_index(archive, entry.index, 0));
  if (!file) return std::unexpected(archive_failure(archive));
  // Every entry is written as a plain file, links included: nothing extracted can redirect a
  // later write elsewhere.
  FileWriter writer(entry.path);
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const zip_int64_t got = zip().file_read(file.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(zip_failure(zip().file_get_error(file.get())));
    if (got == 0) break;
    if (!writer.write(buffer.data(), static_cast<std::size_t>(got))) break;
  }
  return writer.close();
}

}  // namespace

std::expected<PackageFormat, std::string> recognize_package(std::span<const std::uint8_t> package) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(package, "PK\x03\x04"sv) || starts_with_bytes(package, "PK\x05\x06"sv) ||
      starts_with_bytes(package, "PK\x07\x08"sv) ||
      starts_with_bytes(package, "PK00PK\x03\x04"sv)) {
    return PackageFormat::kZip;
  }
  if (starts_with_bytes(package, "MZ"sv)) return PackageFormat::kExecutable;
  if (starts_with_bytes(package, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) {
    return PackageFormat::kCompoundFile;
  }
  return std::unexpected(std::string(kInvalidFormat));
}

std::expected<void, std::string> extract_zip(std::span<const std::uint8_t> archive_bytes,
                                             const std::filesystem::path& folder) {
  if (!zip_library()) return std::unexpected(zip_library().error());
  zip_error_t error;
  zip().error_init(&error);
  zip_source_t* source =
      zip().source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_failure(&error);
    zip().error_fini(&error);
    return std::unexpected(message);
  }
  ZipArchive archive(zip().open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip().source_free(source);
    std::string message = zip_failure(&error);
    zip().error_fini(&error);
    return std::unexpected(message);
  }
  zip().error_fini(&error);

  // Every entry is checked before the first one is written.
  const zip_int64_t count = zip().get_num_entries(archive.get(), 0);
  if (count < 0) return std::unexpected(archive_failure(archive.get()));
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip().stat_init(&stat);
    if (zip().stat_index(archive.get(), index, 0, &stat) != 0) {
      return std::unexpected(archive_failure(archive.get()));
    }
    if ((stat.valid & ZIP_STAT_NAME) == 0 || stat.name == nullptr) {
      return std::unexpected(std::string(kInvalidPath));
    }
    const std::string_view name = stat.name;
    auto parts = entry_parts(name);
    if (!parts) return std::unexpected(parts.error());
    if ((stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
        !zip().compression_method_supported(stat.comp_method, 0)) {
      return std::unexpected(zip_failure_of_code(ZIP_ER_COMPNOTSUPP));
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
      return std::unexpected(zip_failure_of_code(ZIP_ER_ENCRNOTSUPP));
    }
    const bool directory = name.back() == '/' || name.back() == '\\';
    if (parts->empty()) {
      if (directory) continue;  // the folder itself, such as "./"
      return std::unexpected(std::string(kInvalidPath));
    }
    Entry entry{index, folder, directory};
    for (const auto& part : *parts) entry.path /= utf8_path(part);
    entries.push_back(std::move(entry));
  }
  for (const auto& entry : entries) {
    auto extracted = extract_entry(archive.get(), entry);
    if (!extracted) return extracted;
  }
  return {};
}

bool windows_listing_less(std::string_view a, std::string_view b) {
  // NTFS keeps a folder's names sorted by comparing them upper-cased, unit by unit, and lists
  // them in that order. ASCII letters are upper-cased here; other characters compare by their
  // UTF-8 bytes, which is code point order. Names equal that way (possible on Linux only) keep
  // a fixed order by their bytes.
  const auto upper = [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A')
                                : static_cast<unsigned char>(c);
  };
  const auto folded =
      std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end(),
                                             [&](char x, char y) { return upper(x) <=> upper(y); });
  if (folded != 0) return folded < 0;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

std::expected<InstallerPackage, std::string> find_installer(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::unexpected(os_failure(error));
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    names.push_back(path_text(it->path().filename()));
  }
  if (error) return std::unexpected(os_failure(error));
  std::sort(names.begin(), names.end(), windows_listing_less);
  for (const auto& name : names) {
    const auto path = folder / utf8_path(name);
    const auto extension = path_text(path.extension());
    shell::InstallerKind kind;
    if (extension == ".exe") {
      kind = shell::InstallerKind::kNsis;
    } else if (extension == ".msi") {
      kind = shell::InstallerKind::kMsi;
    } else {
      continue;
    }
    // Only a file can be started; a folder with such a name is passed over.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) continue;
    return InstallerPackage{kind, path};
  }
  return std::unexpected(std::string(kNotFound));
}

std::expected<InstallerPackage, std::string> prepare_installer(
    std::string_view app_name, std::string_view version, std::span<const std::uint8_t> package) {
  auto format = recognize_package(package);
  if (!format) return std::unexpected(format.error());
  auto folder = create_working_folder(app_name, version);
  if (!folder) return std::unexpected(folder.error());

  if (*format == PackageFormat::kZip) {
    auto extracted = extract_zip(package, *folder);
    if (!extracted) return std::unexpected(extracted.error());
    return find_installer(*folder);
  }
  const bool nsis = *format == PackageFormat::kExecutable;
  const auto path = *folder / utf8_path(fmt::format("{}-{}-installer{}", app_name, version,
                                                    nsis ? ".exe" : ".msi"));
  auto written = write_file(path, package);
  if (!written) return std::unexpected(written.error());
  return InstallerPackage{nsis ? shell::InstallerKind::kNsis : shell::InstallerKind::kMsi, path};
}

}  // namespace dovra::updater
