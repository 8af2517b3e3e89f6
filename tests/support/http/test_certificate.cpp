// TestCertificate: OpenSSL makes the key and the self-signed certificate.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>

#include "tests/support/http/test_server.hpp"

namespace dovra::test {
namespace {

struct KeyDelete {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDelete {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

bool add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// Writes what `write` puts into a memory BIO to `path`.
bool write_pem(const std::filesystem::path& path, const auto& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) return false;
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  std::ofstream out(path, std::ios::binary);
  out.write(data, size);
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

std::expected<TestCertificate, std::string> TestCertificate::create(
    const std::vector<std::string>& alt_names) {
  std::unique_ptr<EVP_PKEY, KeyDelete> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertificateDelete> certificate(X509_new());
  if (!key || !certificate) return std::unexpected(std::string("cannot make a key"));
  X509* x509 = certificate.get();

  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  std::string names;
  for (const auto& name : alt_names) {
    names += (names.empty() ? "" : ",") + name;
#ifdef _WIN32
    // The tests run under wine, whose certificate policy matches an IP host against DNS names
    // only: an address is named both ways.
    if (name.starts_with("IP:")) names += ",DNS:" + name.substr(3);
#endif
  }
  const std::string common_name = "Dovra test " + std::to_string(serial % 1000000);
  X509_NAME* subject = X509_get_subject_name(x509);
  bool made = X509_set_version(x509, 2) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), serial >> 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(x509), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(x509), 30L * 24 * 3600) != nullptr &&
              X509_set_pubkey(x509, key.get()) == 1 &&
              X509_NAME_add_entry_by_txt(
                  subject, "CN", MBSTRING_ASC,
                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x509, subject) == 1 &&
              add_extension(x509, NID_basic_constraints, "critical,CA:TRUE") &&
              add_extension(x509, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
              add_extension(x509, NID_subject_key_identifier, "hash") &&
              (names.empty() || add_extension(x509, NID_subject_alt_name, names)) &&
              X509_sign(x509, key.get(), EVP_sha256()) > 0;
  if (!made) return std::unexpected("cannot make a certificate for " + names);

  // A new folder of a random name: create_directory takes it only if nobody has it.
  std::filesystem::path folder;
  for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
    std::uint64_t random = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random);
    const auto candidate =
        std::filesystem::temp_directory_path() / ("dovra-cert-" + std::to_string(random));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) folder = candidate;
  }
  if (folder.empty()) return std::unexpected(std::string("cannot make a temporary folder"));
  TestCertificate result;
  result.folder_ = folder;
  result.certificate_ = result.folder_ / "certificate.pem";
  result.key_ = result.folder_ / "key.pem";
  const bool written =
      write_pem(result.certificate_, [&](BIO* bio) { return PEM_write_bio_X509(bio, x509); }) &&
      write_pem(result.key_, [&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      });
  if (!written) return std::unexpected("cannot write the certificate to " + folder.string());
  return result;
}

TestCertificate::TestCertificate(TestCertificate&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      certificate_(std::move(other.certificate_)),
      key_(std::move(other.key_)) {}

TestCertificate& TestCertificate::operator=(TestCertificate&& other) noexcept {
  if (this != &other) {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    folder_ = std::exchange(other.folder_, {});
    certificate_ = std::move(other.certificate_);
    key_ = std::move(other.key_);
  }
  return *this;
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

}  // namespace dovra::test
