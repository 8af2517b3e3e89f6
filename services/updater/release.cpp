/*
 * Turns an endpoint template into a request URL and a server's JSON answer into a package for this
 * program. The functions keep no state between calls: endpoint_url serves the request,
 * read_release validates the answer, choose_package picks from it and is_offered compares
 * versions. A document that read_release accepts holds either a map of platforms or one entry for
 * everywhere, and choose_package depends on that.
 */
#include "services/updater/release.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <utility>

#include "services/updater/fields.hpp"

namespace dovra::updater {

namespace {

using Error = std::unexpected<std::string>;

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::expected<url::Url, std::string> absolute_url(const json::Value& value) {
  if (!value.is_string()) return Error(json::type_mismatch(value, "a string"));
  return url::Url::parse(value.get_ref<const std::string&>());
}

// Both members are needed: an entry without a URL or signature fails, and read_release then
// refuses the whole document.
std::expected<PlatformEntry, std::string> platform_entry(const json::Value& value) {
  if (!value.is_object()) return Error(json::type_mismatch(value, "an object"));
  Fields fields(value);
  auto link = fields.find("url");
  if (!link) return Error(link.error());
  if (*link == nullptr) return Error(missing_field("url"));
  auto parsed = absolute_url(**link);
  if (!parsed) return Error(parsed.error());
  auto signature = fields.required_text("signature");
  if (!signature) return Error(signature.error());
  return PlatformEntry{std::move(*parsed), std::move(*signature)};
}

}  // namespace

std::string encode_version(std::string_view version) {
  std::string out;
  out.reserve(version.size());
  for (char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // A "+" in a query is commonly read as a space, so build metadata needs the escape: "1.2.0+5"
    // becomes "1.2.0%2B5". Bytes from 0x20 to 0x7E other than "+" pass unchanged, "%" included.
    if (byte <= 0x1F || byte >= 0x7F || c == '+') {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<url::Url, std::string> endpoint_url(const url::Url& endpoint,
                                                  const TemplateValues& values) {
  const std::string version = encode_version(values.current_version.to_string());
  const std::string target = values.target.value_or(std::string(kDefaultTarget));
  const std::string bundle(values.installer_kind
                               ? shell::installer_kind_name(*values.installer_kind)
                               : std::string_view("unknown"));
  const std::array<std::pair<std::string_view, std::string_view>, 4> placeholders = {{
      {"current_version", version},
      {"target", target},
      {"arch", kArchitecture},
      {"bundle_type", bundle},
  }};
  // The parser has percent-encoded the braces of placeholders in the path; those in a query are
  // left as they were written.
  std::string text = endpoint.href();
  // First pass, for the encoded spelling: "/%7B%7Btarget%7D%7D" becomes "/windows" without an
  // override. The hex digits must be upper case to match.
  for (const auto& [name, value] : placeholders) {
    replace_all(text, fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  // In a format string a doubled brace stands for one, so this pattern comes out as "{{target}}".
  for (const auto& [name, value] : placeholders) {
    replace_all(text, fmt::format("{{{{{}}}}}", name), value);
  }
  // Values went in as plain text, so the result is parsed again and a value that breaks the URL
  // surfaces as the parser's error.
  return url::Url::parse(text);
}

std::expected<ReleaseDocument, std::string> read_release(const json::Value& document) {
  if (!document.is_object()) return Error(json::type_mismatch(document, "an object"));
  Fields fields(document);
  ReleaseDocument out;

  // Members and their types first, then what their texts say.
  auto version = fields.required_text("version", "name");
  if (!version) return Error(version.error());
  auto notes = fields.text("notes", {}, true);
  if (!notes) return Error(notes.error());
  out.notes = std::move(*notes);
  auto pub_date = fields.text("pub_date", {}, true);
  if (!pub_date) return Error(pub_date.error());

  auto platforms = fields.find("platforms");
  if (!platforms) return Error(platforms.error());
  // An explicit null counts the same as a missing member, here and for `url` below.
  if (*platforms != nullptr && !(*platforms)->is_null()) {
    if (!(*platforms)->is_object()) return Error(json::type_mismatch(**platforms, "a map"));
    // Set before the loop so that an empty object still counts as a platform list: choose_package
    // then reports a missing platform instead of turning to the top-level `url`.
    out.platforms.emplace();
    for (const auto& [key, value] : (*platforms)->items()) {
      // One malformed entry fails the document even if it belongs to a platform this program does
      // not use.
      auto entry = platform_entry(value);
      if (!entry) return Error(entry.error());
      out.platforms->insert_or_assign(key, std::move(*entry));
    }
  }
  std::optional<url::Url> link;
  // Parsed even when `platforms` is present, so a malformed top-level URL fails the document
  // although the link would go unused.
  if (auto member = fields.find("url"); !member) {
    return Error(member.error());
  } else if (*member != nullptr && !(*member)->is_null()) {
    auto parsed = absolute_url(**member);
    if (!parsed) return Error(parsed.error());
    link = std::move(*parsed);
  }
  auto signature = fields.text("signature", {}, true);
  if (!signature) return Error(signature.error());

  // A view into `version`, which must stay alive until the parse. Every leading "v" goes: "v1.4.0"
  // and "vv1.4.0" both read as "1.4.0".
  std::string_view version_text = *version;
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto parsed_version = semver::parse(version_text);
  if (!parsed_version) return Error(parsed_version.error());
  out.version = std::move(*parsed_version);

  if (*pub_date) {
    auto date = rfc3339::parse(**pub_date);
    if (!date) return Error(fmt::format("invalid value for `pub_date`: {}", date.error()));
    out.pub_date = *date;
  }

  // The top-level pair is demanded only without a platform list. Past this block exactly one of
  // `platforms` and `everywhere` is set.
  if (!out.platforms) {
    if (!link) return Error("the `url` field was not set on the updater response");
    if (!*signature) return Error("the `signature` field was not set on the updater response");
    out.everywhere = PlatformEntry{std::move(*link), std::move(**signature)};
  }
  return out;
}

std::vector<std::string> platform_keys(const std::optional<std::string>& target,
                                       std::optional<shell::InstallerKind> installer_kind) {
  // An override is the only key tried and is used as written, with no architecture or installer
  // kind added.
  if (target) return {*target};
  std::vector<std::string> keys;
  const std::string base = fmt::format("{}-{}", kDefaultTarget, kArchitecture);
  if (installer_kind) {
    keys.push_back(fmt::format("{}-{}", base, shell::installer_kind_name(*installer_kind)));
  }
  // The general key comes last, so a package for the specific installer kind wins over plain
  // "windows-x86_64" when the document lists both.
  keys.push_back(base);
  return keys;
}

std::expected<PlatformEntry, std::string> choose_package(
    const ReleaseDocument& release, const std::optional<std::string>& target,
    std::optional<shell::InstallerKind> installer_kind) {
  // `everywhere` can be dereferenced unchecked because read_release fills it whenever `platforms`
  // is absent; a document built by hand must do the same.
  if (!release.platforms) return *release.everywhere;
  const auto keys = platform_keys(target, installer_kind);
  for (const auto& key : keys) {
    if (auto it = release.platforms->find(key); it != release.platforms->end()) return it->second;
  }
  if (target) {
    return Error(
        fmt::format("the platform `{}` was not found in the response `platforms` object", *target));
  }
  return Error(fmt::format(
      "None of the fallback platforms `{}` were found in the response `platforms` object", keys));
}

bool is_offered(const semver::Version& release, const semver::Version& current, VersionRule rule) {
  return rule == VersionRule::kNewer ? semver::is_newer(release, current)
                                     : semver::is_different(release, current);
}

}  // namespace dovra::updater
