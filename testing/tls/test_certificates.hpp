#pragma once
// A throw-away certificate authority and a loopback server certificate for tests.
#include <string>

namespace kiv::testing {

struct TestCertificates {
  std::string dir;        // folder the PEM files were written to
  std::string ca_file;    // CA certificate (give this to the client as its trusted CA)
  std::string cert_file;  // server certificate, signed by the CA
  std::string key_file;   // server private key (0600)
};

// Makes a fresh CA and a server certificate for 127.0.0.1, ::1 and localhost,
// valid for a day, and writes ca.pem, server.pem and server.key into dir
// (created when missing). Throws std::runtime_error on failure.
TestCertificates make_test_certificates(const std::string& dir);

}  // namespace kiv::testing
