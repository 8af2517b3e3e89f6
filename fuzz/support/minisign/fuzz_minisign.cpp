// Arbitrary input through every reader and through verification. The input is read whole as a
// key file, a signature file and their Base64 forms, and also split at NUL bytes into
// "public-key Base64, signature Base64, data" for the whole check from texts.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/minisign/minisign.hpp"

namespace minisign = dovra::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  (void)minisign::parse_public_key(text);
  (void)minisign::decode_public_key(text);
  (void)minisign::decode_signature(text);
  if (const auto signature = minisign::parse_signature(text)) {
    // A key with the same identifier, so that verification runs to the signature checks.
    minisign::PublicKey key{minisign::kPure, signature->key_id, {}};
    for (std::size_t i = 0; i < key.key.size() && i < size; ++i) key.key[i] = data[i];
    const auto whole = minisign::verify(key, bytes, *signature);
    auto verifier = minisign::Verifier::start(key, *signature);
    if (!verifier) std::abort();
    verifier->update(bytes.first(size / 2));
    verifier->update(bytes.subspan(size / 2));
    // Whole and piecewise verification agree.
    if (verifier->finish().has_value() != whole.has_value()) std::abort();
  }

  const std::size_t first = text.find('\0');
  if (first != std::string_view::npos) {
    const std::size_t second = text.find('\0', first + 1);
    if (second != std::string_view::npos) {
      const auto result = minisign::verify(text.substr(0, first), bytes.subspan(second + 1),
                                           text.substr(first + 1, second - first - 1));
      if (!result && result.error().empty()) std::abort();
    }
  }
  return 0;
}
