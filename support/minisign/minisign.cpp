/*
 * Reads minisign public-key and signature texts and checks Ed25519 signatures over data given
 * whole or in pieces. Both routes, verify and Verifier, pass check_pair first, which settles
 * algorithms, key identifiers and library start-up, and end in check_signatures, which tests the
 * data signature and then the global one. A pure signature is tested over the data itself, a
 * prehashed one over a 64-byte digest of it. A Verifier is started, fed its pieces in data order
 * and finished once; a second finish fails.
 */
#include "support/minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/base64/base64.hpp"

namespace dovra::minisign {
namespace {

// The final space belongs to the prefix, so a third line that stops at the colon is refused.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Fields lie back to back at offsets 0, 2 and 10; the copy_from calls in the two parsers repeat
// these offsets by hand.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// libsodium receives these arrays as bare pointers and assumes its own sizes, so a mismatch would
// make it read past their ends.
static_assert(crypto_sign_PUBLICKEYBYTES == std::tuple_size_v<Ed25519PublicKey>);
static_assert(crypto_sign_BYTES == std::tuple_size_v<Ed25519Signature>);

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::span<const std::uint8_t> s) {
  // At the top of each turn i stands on a lead byte; ASCII advances by one, longer forms by their
  // whole length.
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    // C0 and C1 could only start overlong two-byte forms, so the leads begin at C2.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      // Four leads narrow the first continuation byte. E0 9F BF would be an overlong U+07FF and ED
      // A0 80 the surrogate U+D800; F0 needs at least 90, and F4 8F leads up to U+10FFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Keeps the reads below inside the span: with extra = 2 and two bytes left, 2 <= 2 reports a
    // cut-off character.
    if (n - i <= extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Splits a file into lines ended by "\n" or "\r\n"; the last line needs no terminator. Gives
// false unless there are exactly N lines.
template <std::size_t N>
bool split_lines(std::string_view text, std::array<std::string_view, N>& lines) {
  // For N = 2, "a\nb" and "a\nb\n" both pass, while "a\nb\n\n" has a third, empty line and fails.
  // The resulting views point into the caller's text, which must outlive them.
  std::size_t found = 0;
  while (!text.empty()) {
    if (found == N) return false;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines[found++] = line;
  }
  return found == N;
}

// Decodes one Base64 line that must hold exactly `size` bytes.
template <std::size_t Size>
bool decode_line(std::string_view line, std::array<std::uint8_t, Size>& out) {
  const auto bytes = base64::decode(line);
  // The size is compared before the copy, so out cannot be overrun and stays untouched on failure.
  if (!bytes || bytes->size() != Size) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// The assertion compares only the array sizes; the caller must see to it that offset + N stays
// within M. The longest uses here end exactly at the end: 10 + 32 = 42 and 10 + 64 = 74.
template <std::size_t N, std::size_t M>
void copy_from(const std::array<std::uint8_t, M>& from, std::size_t offset,
               std::array<std::uint8_t, N>& to) {
  static_assert(N <= M);
  std::memcpy(to.data(), from.data() + offset, N);
}

// Decodes the Base64 of a whole file to its text, which must be UTF-8.
std::expected<std::string, std::string> decode_file(std::string_view base64_text) {
  auto bytes = base64::decode(base64_text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!is_utf8(*bytes)) return std::unexpected(undecodable_message(base64_text));
  return std::string(bytes->begin(), bytes->end());
}

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads calling. It returns 1 if the
  // library was already set up, hence >= 0; a failure is remembered for the rest of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr std::string_view kNoCrypto = "The crypto library could not be initialised";

// Checks what does not depend on the data: supported algorithms and matching key identifiers.
std::expected<void, std::string> check_pair(const PublicKey& key, const Signature& signature) {
  // A key must be marked kPure even when the signature is prehashed. The parsers test the
  // algorithms too, but both structs can be filled in directly, so the test is repeated here.
  if (key.algorithm != kPure) return fail(kUnsupportedAlgorithm);
  if (signature.algorithm != kPure && signature.algorithm != kPrehashed) {
    return fail(kUnsupportedAlgorithm);
  }
  if (key.key_id != signature.key_id) return fail(kDifferentKey);
  if (!sodium_ready()) return fail(kNoCrypto);
  return {};
}

// Verifies the signature over `message` (the data, or its digest), then the global signature.
std::expected<void, std::string> check_signatures(const PublicKey& key, const Signature& signature,
                                                  std::span<const std::uint8_t> message) {
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0) {
    return fail(kVerificationFailed);
  }
  // The global signature covers the 64 raw signature bytes followed by the trusted comment without
  // its prefix, which binds that comment to this very signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return fail(kVerificationFailed);
  }
  return {};
}

}  // namespace

std::string undecodable_message(std::string_view base64_text) {
  std::string message = "The signature ";
  message += base64_text;
  message +=
      " could not be decoded, please check if it is a valid base64 string. The signature must be "
      "the contents of the `.sig` file made by the packaging tool, given as a string.";
  return message;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  std::array<std::string_view, 2> lines;
  std::array<std::uint8_t, kPublicKeyBytes> raw;
  // The order matters: lines[1] is set only once the split has succeeded. The comment in lines[0]
  // is not examined.
  if (!split_lines(file_text, lines) || !decode_line(lines[1], raw)) {
    return fail(kInvalidEncoding);
  }
  PublicKey key;
  copy_from(raw, 0, key.algorithm);
  copy_from(raw, 2, key.key_id);
  copy_from(raw, 10, key.key);
  if (key.algorithm != kPure) return fail(kUnsupportedAlgorithm);
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text) {
  std::array<std::string_view, 4> lines;
  std::array<std::uint8_t, kSignatureBytes> raw;
  Signature signature;
  if (!split_lines(file_text, lines) || !decode_line(lines[1], raw) ||
      !lines[2].starts_with(kTrustedPrefix) || !decode_line(lines[3], signature.global_signature)) {
    return fail(kInvalidEncoding);
  }
  // This line is part of neither signed message, so changing it does not make verification fail.
  signature.untrusted_comment = lines[0];
  copy_from(raw, 0, signature.algorithm);
  copy_from(raw, 2, signature.key_id);
  copy_from(raw, 10, signature.signature);
  // The prefix was matched above, so the cut is within the line; nothing after it gives an empty
  // comment.
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  if (signature.algorithm != kPure && signature.algorithm != kPrehashed) {
    return fail(kUnsupportedAlgorithm);
  }
  return signature;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file_text) {
  // Keeps the decoded text alive while the parser works on views into it; the result holds copies.
  const auto text = decode_file(base64_file_text);
  if (!text) return std::unexpected(text.error());
  return parse_public_key(*text);
}

std::expected<Signature, std::string> decode_signature(std::string_view base64_file_text) {
  const auto text = decode_file(base64_file_text);
  if (!text) return std::unexpected(text.error());
  return parse_signature(*text);
}

std::expected<void, std::string> verify(const PublicKey& key, std::span<const std::uint8_t> data,
                                        const Signature& signature) {
  if (auto ok = check_pair(key, signature); !ok) return ok;
  if (signature.algorithm == kPure) return check_signatures(key, signature, data);
  // The largest output size, 64 bytes, without a key gives the BLAKE2b-512 digest that a prehashed
  // signature signs.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return check_signatures(key, signature, digest);
}

std::expected<void, std::string> verify(std::string_view public_key_base64,
                                        std::span<const std::uint8_t> data,
                                        std::string_view signature_base64) {
  const auto key = decode_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  const auto signature = decode_signature(signature_base64);
  if (!signature) return std::unexpected(signature.error());
  return verify(*key, data, *signature);
}

// Everything one streamed check needs. The signature's algorithm decides whether hash or data is
// used, and update and finish must branch on it alike, because start initialises hash for
// prehashed signatures only.
struct Verifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
  std::vector<std::uint8_t> data;  // the data itself, kept for pure signatures only
  bool spent = false;
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, as unique_ptr needs that to destroy it. A moved-from
// Verifier has a null state_, which update and finish test for.
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

std::expected<Verifier, std::string> Verifier::start(const PublicKey& key,
                                                     const Signature& signature) {
  if (auto ok = check_pair(key, signature); !ok) return std::unexpected(std::move(ok.error()));
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  if (signature.algorithm == kPrehashed) {
    crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  return Verifier(std::move(state));
}

void Verifier::update(std::span<const std::uint8_t> piece) {
  // Pieces that come after finish, or after a move, are dropped silently.
  if (!state_ || state_->spent || piece.empty()) return;
  if (state_->signature.algorithm == kPrehashed) {
    crypto_generichash_update(&state_->hash, piece.data(), piece.size());
  } else {
    state_->data.insert(state_->data.end(), piece.begin(), piece.end());
  }
}

std::expected<void, std::string> Verifier::finish() {
  if (!state_ || state_->spent) return fail(kVerificationFailed);
  // Set before the check, so a failed verification cannot be retried by feeding more data.
  state_->spent = true;
  if (state_->signature.algorithm == kPure) {
    auto result = check_signatures(state_->key, state_->signature, state_->data);
    // The swap releases the buffer at once, where clear() would keep its capacity for as long as
    // the verifier lives.
    std::vector<std::uint8_t>().swap(state_->data);
    return result;
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest;
  // The output length must equal the one given to crypto_generichash_init.
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return check_signatures(state_->key, state_->signature, digest);
}

}  // namespace dovra::minisign
