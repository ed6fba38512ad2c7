/*
 * Builds a two-level chain in memory with OpenSSL, a self-signed CA and one server certificate
 * signed by it, then writes both certificates and the server key as PEM files. The CA's private
 * key is never written, so nothing more can be signed by that CA once make_test_certificates
 * returns. Keys, certificates and open files are held by unique_ptr, so a fail() halfway, which
 * throws, still releases them.
 */
#include "test_certificates.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kiv::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test certificates: " + what);
}

Pkey make_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// The serial is 127 random bits, so two runs, whose CAs bear the same name, practically never
// produce the same pair of issuer and serial.
void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no randomness");
  bytes[0] &= 0x7f;  // positive serial
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) {
    // fail() throws, so bn is freed by hand first; BN_free accepts null, which covers a failed
    // BN_bin2bn.
    BN_free(bn);
    fail("serial");
  }
  BN_free(bn);
}

// The context gives OpenSSL both certificates because some values are computed from them: "hash"
// digests the subject's public key and "keyid:always" copies the issuer's key identifier. So the
// public key must be set before this runs, and the issuer must already have its own identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  // The certificate stores a copy, so the extension is still ours to free; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca) {
  Cert cert(X509_new());
  if (!cert) fail("x509 alloc");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  set_random_serial(cert.get());
  // Starting an hour back keeps the certificate valid for a checker whose clock runs slightly
  // behind; the whole span is 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("KIV tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate is its own signer, so its subject name must be filled in
  // before being copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    // pathlen:0 lets this CA sign end certificates but no further CA below it.
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("signing failed");
  return cert;
}

// Mode "x" makes fopen fail on an existing file, so a leftover from an earlier run is removed
// first. The permissions are set while the new file is still empty, before the caller writes to
// it.
std::unique_ptr<FILE, FileClose> open_out(const std::string& path, mode_t mode) {
  std::filesystem::remove(path);
  FILE* f = std::fopen(path.c_str(), "wx");
  if (!f) fail("cannot write " + path);
  ::chmod(path.c_str(), mode);
  return std::unique_ptr<FILE, FileClose>(f);
}

void write_cert(const std::string& path, X509* cert) {
  auto f = open_out(path, 0644);
  if (PEM_write_X509(f.get(), cert) != 1) fail("cannot write " + path);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  auto f = open_out(path, 0600);
  if (PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("cannot write " + path);
}

}  // namespace

TestCertificates make_test_certificates(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) fail("cannot create " + dir);

  Pkey ca_key = make_key();
  // The CA is completed before the server certificate, which takes its issuer name and key
  // identifier from it.
  Cert ca = make_cert(ca_key.get(), "KIV test CA", nullptr, ca_key.get(), true);
  Pkey server_key = make_key();
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);

  TestCertificates out;
  out.dir = dir;
  out.ca_file = (std::filesystem::path(dir) / "ca.pem").string();
  out.cert_file = (std::filesystem::path(dir) / "server.pem").string();
  out.key_file = (std::filesystem::path(dir) / "server.key").string();
  write_cert(out.ca_file, ca.get());
  write_cert(out.cert_file, server.get());
  write_key(out.key_file, server_key.get());
  return out;
}

}  // namespace kiv::testing
