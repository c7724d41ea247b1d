#pragma once
// Test support under wine: the stand-in's test authority, trusted by adding it to the user's root
// certificates, so the system's own chain check accepts it. The system reads its root
// certificates once per process, at the first secure connection: the authority is added before
// that.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorvel::studio::testing {

// Adds the test authority to the current user's root certificates for the length of a scope.
// The store writes its certificates when it is closed, so no context of it is kept meanwhile.
class TrustedAuthority {
 public:
  explicit TrustedAuthority(const std::string& pem_path) { added_ = add(pem_path); }
  ~TrustedAuthority() {
    if (!added_) return;
    HCERTSTORE root = open_root();
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                       static_cast<DWORD>(der_.size()));
    if (root && mine) {
      PCCERT_CONTEXT found =
          CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr);
      if (found) CertDeleteCertificateFromStore(found);
    }
    if (mine) CertFreeCertificateContext(mine);
    if (root) CertCloseStore(root, 0);
  }
  bool added() const { return added_; }

 private:
  static HCERTSTORE open_root() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  }
  bool add(const std::string& pem_path) {
    std::ifstream in(pem_path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr))
      return false;
    der_.resize(size);
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der_.data(), &size,
                              nullptr, nullptr))
      return false;
    HCERTSTORE root = open_root();
    if (!root) return false;
    const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der_.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(root, 0);
    return added != FALSE;
  }
  std::vector<BYTE> der_;
  bool added_ = false;
};

}  // namespace quorvel::studio::testing
