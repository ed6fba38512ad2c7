/*
 * Generates certificates into a folder named after the process id, reads them back from disk and
 * checks them with OpenSSL's own verifier, as a TLS client would. A second generation then shows
 * that the CA is not reused.
 */
#include "test_certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace {

X509* read_cert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

TEST(TestCertificates, ServerCertificateVerifiesAgainstCaForLoopbackNames) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-tls-" + std::to_string(::getpid()));
  auto certs = kiv::testing::make_test_certificates(dir.string());
  X509* ca = read_cert(certs.ca_file);
  X509* server = read_cert(certs.cert_file);
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(server, nullptr);

  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so ca stays usable for the comparison below and is still
  // freed at the end.
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, server, nullptr);
  // This checks the signature chain and the dates but no host name, which is why addresses and
  // names are checked separately below.
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);

  EXPECT_EQ(X509_check_ip_asc(server, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(server, "::1", 0), 1);
  EXPECT_EQ(X509_check_host(server, "localhost", 0, 0, nullptr), 1);
  // A mismatch gives 0 and an internal error a negative value, so only 1 would mean the name was
  // accepted.
  EXPECT_NE(X509_check_host(server, "example.org", 0, 0, nullptr), 1);
  EXPECT_EQ(
      (std::filesystem::status(certs.key_file).permissions() & std::filesystem::perms::group_read),
      std::filesystem::perms::none);

  // A second run makes a different CA, so tests never share trust.
  auto again = kiv::testing::make_test_certificates((dir / "again").string());
  X509* ca2 = read_cert(again.ca_file);
  ASSERT_NE(ca2, nullptr);
  EXPECT_NE(X509_cmp(ca, ca2), 0);

  X509_free(ca2);
  X509_free(server);
  X509_free(ca);
  // The second set lies in a subfolder, so this one call removes both.
  std::filesystem::remove_all(dir);
}

}  // namespace
