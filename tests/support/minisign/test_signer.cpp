/*
 * Makes minisign public-key and signature files in memory from one libsodium key pair. The
 * constructor draws the keys and an eight-byte id, and both writers put that same id in their
 * blobs, which ties a signature to its public key. Signing makes two passes with the one secret
 * key: the second covers the first signature and the trusted comment.
 */
#include "tests/support/minisign/test_signer.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "support/base64/base64.hpp"

namespace dovra::test {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Walks the id from its last byte to its first: bytes 01 02 03 04 05 06 07 08 come out as
// "0807060504030201". The blobs keep the stored order instead.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // The tool prints the id as a little-endian 64-bit number.
  std::string out;
  char digits[3];
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    std::snprintf(digits, sizeof digits, "%02X", *it);
    out += digits;
  }
  return out;
}

}  // namespace

TestSigner::TestSigner() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and a second signer in one process works.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigner::public_key_file() const {
  std::vector<std::uint8_t> blob = {'E', 'd'};
  blob.insert(blob.end(), key_id_.begin(), key_id_.end());
  blob.insert(blob.end(), public_key_.begin(), public_key_.end());
  return "untrusted comment: minisign public key " + key_id_text(key_id_) + "\n" +
         base64::encode(blob) + "\n";
}

std::string TestSigner::sign(std::string_view data, std::string_view trusted_comment,
                             bool legacy) const {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> signed_part = bytes(data);
  if (!legacy) {
    crypto_generichash(digest.data(), digest.size(), signed_part.data(), signed_part.size(),
                       nullptr, 0);
    // The span now points into `digest`, which is declared outside the branch so that it still
    // exists when the signature is made.
    signed_part = digest;
  }
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, signed_part.data(), signed_part.size(),
                       secret_key_.data());

  std::vector<std::uint8_t> blob = {'E', static_cast<std::uint8_t>(legacy ? 'd' : 'D')};
  blob.insert(blob.end(), key_id_.begin(), key_id_.end());
  blob.insert(blob.end(), signature.begin(), signature.end());

  // Signed here are the 64 raw signature bytes and then the comment's text alone, without the
  // algorithm letters, the key id, the "trusted comment: " label or the newline.
  std::vector<std::uint8_t> global(signature.begin(), signature.end());
  const auto comment = bytes(trusted_comment);
  global.insert(global.end(), comment.begin(), comment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
  crypto_sign_detached(global_signature.data(), nullptr, global.data(), global.size(),
                       secret_key_.data());

  return "untrusted comment: signature from the test signer\n" + base64::encode(blob) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" +
         base64::encode(global_signature) + "\n";
}

}  // namespace dovra::test
