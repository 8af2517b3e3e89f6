#pragma once

// Verification of minisign signatures: public-key and signature files given as the Base64 of the
// whole file, pure ("Ed") and prehashed ("ED", BLAKE2b-512) Ed25519 signatures, the key identifier
// and the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::minisign {

using Algorithm = std::array<std::uint8_t, 2>;
using KeyId = std::array<std::uint8_t, 8>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

inline constexpr Algorithm kPure{'E', 'd'};       // Ed25519 over the data itself
inline constexpr Algorithm kPrehashed{'E', 'D'};  // Ed25519 over the BLAKE2b-512 digest

// Failure texts.
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
// The text given when decoded Base64 is not UTF-8, with the Base64 text in place of {}.
std::string undecodable_message(std::string_view base64_text);

struct PublicKey {
  Algorithm algorithm{};
  KeyId key_id{};
  Ed25519PublicKey key{};
};

struct Signature {
  std::string untrusted_comment;  // the first line, whole
  Algorithm algorithm{};
  KeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;  // the third line after "trusted comment: "
  Ed25519Signature global_signature{};
};

// Reads a public-key file: a comment line and the Base64 of "Ed", key id and key (42 bytes).
// Lines end with "\n" or "\r\n"; the last line terminator may be left out.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);

// Reads a signature file: an untrusted comment line, the Base64 of algorithm, key id and
// signature (74 bytes), "trusted comment: " and its text, the Base64 of the global signature.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// The same from the Base64 of the whole file: a Base64 failure gives the Base64 decoder's text,
// decoded bytes that are not UTF-8 give undecodable_message(text).
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file_text);
std::expected<Signature, std::string> decode_signature(std::string_view base64_file_text);

// Checks `signature` over `data` against `key`: key identifiers first, then the signature over the
// data, then the global signature.
std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        const Signature& signature);

// The whole check from the Base64 texts of the public-key and signature files: the key is decoded
// first, then the signature, then verify().
std::expected<void, std::string> verify(std::string_view public_key_base64,
                                        std::span<const std::uint8_t> data,
                                        std::string_view signature_base64);

// Verification of data that arrives in pieces. Prehashed ("ED") signatures are hashed as the
// pieces arrive; a pure ("Ed") signature covers the data itself, so the verifier keeps a copy of
// every piece until finish().
class Verifier {
 public:
  // Fails with the key-identifier message, or when the crypto library cannot start.
  static std::expected<Verifier, std::string> start(const PublicKey& key,
                                                    const Signature& signature);

  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier();

  void update(std::span<const std::uint8_t> piece);
  // Verifies what was fed so far; the verifier is spent afterwards.
  std::expected<void, std::string> finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace dovra::minisign
