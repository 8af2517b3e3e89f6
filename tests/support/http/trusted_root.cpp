// TrustedRoot: an extra root file for libcurl; the current user's root store on Windows. And
// ServedCertificate, a test certificate trusted that way or not.
#ifdef _WIN32
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>
#endif

#include <fstream>
#include <iterator>
#include <utility>

#include "tests/support/http/test_server.hpp"

namespace dovra::test {

#ifdef _WIN32

std::expected<TrustedRoot, std::string> TrustedRoot::add(const TestCertificate& certificate) {
  std::ifstream in(certificate.certificate(), std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  // The first call gives the size of the DER form, the second writes it.
  DWORD size = 0;
  std::string der;
  for (const bool sized : {false, true}) {
    if (sized) der.resize(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              sized ? reinterpret_cast<BYTE*>(der.data()) : nullptr, &size, nullptr,
                              nullptr)) {
      return std::unexpected("cannot read " + certificate.certificate().string());
    }
  }
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return std::unexpected(std::string("cannot open the root store"));
  PCCERT_CONTEXT added = nullptr;
  const bool stored = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
      CERT_STORE_ADD_REPLACE_EXISTING, &added);
  // The kept context holds the store open, so closing it does not write it out: commit now, so
  // that stores opened later (the chain engine's) see the certificate.
  const bool committed = stored && CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(store, 0);
  if (!committed) {
    if (added != nullptr) CertDeleteCertificateFromStore(added);
    return std::unexpected(std::string("cannot add the certificate to the root store"));
  }
  TrustedRoot root;
  root.added_ = added;
  return root;
}

TrustedRoot::~TrustedRoot() {
  if (added_ != nullptr) CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(added_));
}

#else

std::expected<TrustedRoot, std::string> TrustedRoot::add(const TestCertificate& certificate) {
  TrustedRoot root;
  root.extra_roots_ = certificate.certificate();
  return root;
}

TrustedRoot::~TrustedRoot() = default;

#endif

TrustedRoot::TrustedRoot(TrustedRoot&& other) noexcept
    : extra_roots_(std::move(other.extra_roots_)), added_(std::exchange(other.added_, nullptr)) {}

std::expected<ServedCertificate, std::string> ServedCertificate::create(
    const std::vector<std::string>& alt_names, bool trusted) {
  auto certificate = TestCertificate::create(alt_names);
  if (!certificate) return std::unexpected(certificate.error());
  ServedCertificate served{std::move(*certificate), std::nullopt};
  if (trusted) {
    auto root = TrustedRoot::add(served.certificate);
    if (!root) return std::unexpected(root.error());
    served.root.emplace(std::move(*root));
  }
  return served;
}

}  // namespace dovra::test
