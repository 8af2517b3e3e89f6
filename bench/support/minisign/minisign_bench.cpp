// Verification of a 256 MiB package beside the bare libsodium primitives that do the work, on the
// same buffer in the same run: minisign "ED" against crypto_generichash (BLAKE2b-512), minisign
// "Ed" against crypto_sign_verify_detached over the whole buffer.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/base64/base64.hpp"
#include "support/minisign/minisign.hpp"

namespace {

namespace minisign = dovra::minisign;

// Must stay a multiple of 8 and of 64 KiB: the fixture fills the buffer eight bytes at a time, and
// the pieces benchmark cuts it into whole 64 KiB spans, neither checking for a shorter tail.
constexpr std::size_t kSize = std::size_t{256} << 20;

// One buffer, one key pair and the signatures over it, in the raw form libsodium takes and in the
// text form minisign takes. The constructor's order matters: the signing steps need both the
// filled buffer and the secret key.
struct Fixture {
  std::vector<std::uint8_t> data;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char raw_signature[crypto_sign_BYTES];  // Ed25519 over the data itself
  std::string public_key_text;
  std::string prehashed_text;
  std::string pure_text;

  Fixture() : data(kSize) {
    // libsodium has to be initialised before its other functions are used. A repeated call returns
    // 1, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    // The xorshift state must not start at zero, because shifts and xors would keep it there and
    // the buffer would be all zeros. The fixed start gives the same data on every run.
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < data.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      for (std::size_t k = 0; k < 8; ++k) data[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
    }
    // The key pair is new in each process, so signatures differ between runs although the data
    // does not.
    crypto_sign_keypair(pk, sk);
    const std::string key_id = "12345678";
    // The inner base64 holds 2 bytes of algorithm, 8 of key id and 32 of public key, 42 in all.
    // The whole two-line text is then encoded once more.
    public_key_text =
        b64("untrusted comment: bench key\n" + b64("Ed" + key_id + as_text(pk, sizeof pk)) + "\n");
    crypto_sign_detached(raw_signature, nullptr, data.data(), data.size(), sk);
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    unsigned char prehashed[crypto_sign_BYTES];
    // Signs only the 64-byte digest, whereas the raw signature above covers all 256 MiB.
    crypto_sign_detached(prehashed, nullptr, digest, sizeof digest, sk);
    prehashed_text = signature_file("ED", key_id, prehashed);
    pure_text = signature_file("Ed", key_id, raw_signature);
  }

  static std::string as_text(const unsigned char* p, std::size_t n) {
    return {reinterpret_cast<const char*>(p), n};
  }
  static std::string b64(const std::string& s) {
    return dovra::base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  // Builds the four-line minisign signature text and encodes it as a whole. It reads the secret
  // key, so the key pair must exist before the call.
  std::string signature_file(const std::string& algorithm, const std::string& key_id,
                             const unsigned char* signature) const {
    const std::string comment = "timestamp:1700000000\tfile:bench";
    const std::string sig = as_text(signature, crypto_sign_BYTES);
    unsigned char global[crypto_sign_BYTES];
    // The second signature covers the 64 signature bytes followed by the trusted comment, without
    // the algorithm and key id, which ties the comment to that signature.
    const std::string signed_part = sig + comment;
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(signed_part.data()),
                         signed_part.size(), sk);
    return b64("untrusted comment: bench\n" + b64(algorithm + key_id + sig) +
               "\ntrusted comment: " + comment + "\n" + b64(as_text(global, sizeof global)) + "\n");
  }
};

// Built on the first call and shared by all benchmarks here. Each one calls this before its loop,
// so filling and signing the buffer stay out of the measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Raw_Blake2b512(benchmark::State& state) {
  auto& f = fixture();
  unsigned char digest[crypto_generichash_BYTES_MAX];
  for (auto _ : state) {
    crypto_generichash(digest, sizeof digest, f.data.data(), f.data.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Minisign_Prehashed(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ok = minisign::verify(f.public_key_text, f.data, f.prehashed_text);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The incremental form fed in 64 KiB pieces, as a download delivers them.
void BM_Minisign_Prehashed_Pieces(benchmark::State& state) {
  auto& f = fixture();
  // Key and signature are decoded once, outside the loop, while the one-call benchmark passes
  // their texts to every verification.
  const auto key = minisign::decode_public_key(f.public_key_text);
  const auto signature = minisign::decode_signature(f.prehashed_text);
  constexpr std::size_t kPiece = 64 << 10;
  for (auto _ : state) {
    auto verifier = minisign::Verifier::start(*key, *signature);
    // Makes 4096 updates per iteration; the last starts 64 KiB before the end and finishes exactly
    // on it.
    for (std::size_t i = 0; i < kSize; i += kPiece) {
      verifier->update(std::span(f.data).subspan(i, kPiece));
    }
    auto ok = verifier->finish();
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Raw_Ed25519Verify(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Ed25519 hashes the message itself with SHA-512, so the time grows with the buffer rather
    // than being one fixed curve operation.
    const int rc = crypto_sign_verify_detached(f.raw_signature, f.data.data(), f.data.size(), f.pk);
    if (rc != 0) state.SkipWithError("raw verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_Minisign_Pure(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ok = minisign::verify(f.public_key_text, f.data, f.pure_text);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Raw and minisign side by side, several rounds each, so that load from other processes falls on
// both alike.
BENCHMARK(BM_Raw_Blake2b512)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Minisign_Prehashed)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Minisign_Prehashed_Pieces)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Raw_Ed25519Verify)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Minisign_Pure)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace
