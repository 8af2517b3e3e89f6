// TestSigner: a minisign key pair made in memory with libsodium, for tests that need signatures
// of data they make while they run, where the minisign tool cannot run beside them (the Windows
// build's tests run under wine). It writes the tool's file formats: minisign_test checks, where
// the tool is at hand, that the tool accepts what it writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace dovra::test {

class TestSigner {
 public:
  // A new random key pair.
  TestSigner();

  // The public-key file: an untrusted comment line and the Base64 of "Ed", the key id and the
  // key.
  std::string public_key_file() const;

  // The signature file for `data`: "ED" signs the BLAKE2b-512 digest of the data, as the tool
  // does by default; `legacy` ("Ed") signs the data itself. The trusted comment is signed
  // together with the signature.
  std::string sign(std::string_view data, std::string_view trusted_comment,
                   bool legacy = false) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};
};

}  // namespace dovra::test
