// Adds a DER certificate to the local machine ROOT store of the current Wine
// prefix, as "certutil -addstore root" would, so that TLS tests can trust
// their own CA without touching the machine's CA bundle.
//
//   trust_ca CERT.der      prints "OK", exit 0; a message and exit 1 on failure
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <vector>

namespace {

bool ReadFileBytes(const wchar_t *path, std::vector<BYTE> *bytes) {
  FILE *file = _wfopen(path, L"rb");
  if (file == nullptr) return false;
  BYTE buffer[4096];
  size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + count);
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok && !bytes->empty();
}

int Fail(const char *what) {
  std::fprintf(stderr, "trust_ca: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_ca CERT.der\n");
    return 1;
  }
  std::vector<BYTE> der;
  if (!ReadFileBytes(argv[1], &der)) return Fail("cannot read the certificate");
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return Fail("cannot open the ROOT store");
  BOOL added = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  int result = added ? 0 : Fail("cannot add the certificate");
  CertCloseStore(store, 0);
  if (result == 0) std::printf("OK\n");
  return result;
}
