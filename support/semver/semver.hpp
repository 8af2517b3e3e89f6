#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::semver {

// One pre-release identifier. Numeric identifiers (digits only) carry their value in `number`
// and the same digits in `text`; alphanumeric ones carry only `text`.
struct Identifier {
  bool numeric = false;
  std::uint64_t number = 0;
  std::string text;

  friend bool operator==(const Identifier& a, const Identifier& b) {
    return a.numeric == b.numeric && (a.numeric ? a.number == b.number : a.text == b.text);
  }
};

// A Semantic Versioning 2.0.0 version.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<Identifier> pre;     // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // Canonical text: "major.minor.patch[-pre][+build]".
  std::string to_string() const;

  // Compares all five parts, build metadata included.
  friend bool operator==(const Version& a, const Version& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre &&
           a.build == b.build;
  }
};

// Parses Semantic Versioning 2.0.0 text: no leading zeros in numeric parts, non-empty
// identifiers of [0-9A-Za-z-], numbers that fit in 64 bits. Nothing else is accepted (no leading
// "v", no surrounding white space). Errors say what is wrong and at which 0-based byte position.
std::expected<Version, std::string> parse(std::string_view text);

// Semantic Versioning 2.0.0 precedence: major, minor, patch as numbers, then pre-release
// identifiers (a version without them ranks higher). Build metadata is ignored.
std::strong_ordering precedence(const Version& a, const Version& b);

// Whether `candidate` ranks above `current`: precedence first, then, as a last tie-break, the
// build metadata identifiers by the same identifier rules, where no build metadata ranks lowest
// (so 1.0.0+1 is newer than 1.0.0, while 1.0.0-beta is older than 1.0.0).
bool is_newer(const Version& candidate, const Version& current);

// Whether the versions differ in any of their five parts, build metadata included.
bool is_different(const Version& a, const Version& b);

}  // namespace dovra::semver
