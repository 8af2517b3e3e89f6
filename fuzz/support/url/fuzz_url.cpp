// Parses arbitrary input on its own and against fixed bases. Every URL that parses must
// serialize to a text that parses again to the same URL (serialization is idempotent), and the
// getters must agree with the serialization.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/url/url.hpp"

namespace {

using dovra::url::Url;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_round_trip(const Url& url) {
  const auto again = Url::parse(url.href());
  check(again.has_value());
  check(again->href() == url.href());
  check(again->host_kind() == url.host_kind());
  check(again->port() == url.port());
  check(again->has_opaque_path() == url.has_opaque_path());

  // The pieces put together give the serialization back.
  std::string assembled(url.protocol());
  if (url.host()) {
    assembled += "//";
    if (!url.username().empty() || !url.password().empty()) {
      assembled += url.username();
      if (!url.password().empty()) {
        assembled += ':';
        assembled += url.password();
      }
      assembled += '@';
    }
    assembled += url.host_and_port();
  } else if (!url.has_opaque_path() && url.pathname().starts_with("//")) {
    assembled += "/.";
  }
  assembled += url.pathname();
  if (url.query()) assembled += "?" + std::string(*url.query());
  if (url.fragment()) assembled += "#" + std::string(*url.fragment());
  check(assembled == url.href());
  check(!url.origin().empty());
  (void)url.port_or_known_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Url kHttpBase = *Url::parse("https://user:pass@example.com:8080/a/b/c?q=1#frag");
  static const Url kFileBase = *Url::parse("file:///C:/dir/file.txt");
  static const Url kOpaqueBase = *Url::parse("sc:opaque?x");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const Url* base : {static_cast<const Url*>(nullptr), &kHttpBase, &kFileBase, &kOpaqueBase}) {
    const auto url = Url::parse(input, base);
    if (url) check_round_trip(*url);
  }
  return 0;
}
