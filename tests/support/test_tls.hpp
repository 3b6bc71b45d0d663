// Certificates for TLS tests, made when a test runs: a certificate authority
// of its own and the server certificates it issues, so that no key or
// certificate is kept in the tree and none expires.
//
//   const mock::TestAuthority& ca = mock::trusted_authority();  // SSL_CERT_FILE names it
//   mock::Server server(handler, {.tls = ca.issue({.ip_addresses = {"127.0.0.1"}})});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/mock_server.hpp"

namespace quellmar::mock {

// What a server certificate is made for.
struct CertificateSpec {
  std::vector<std::string> dns_names{};     // subject alternative names
  std::vector<std::string> ip_addresses{};  // as text, "127.0.0.1" or "::1"
  bool expired = false;                     // valid until a day before it is made
};

class TestAuthority {
 public:
  // A new authority (an EC P-256 key and a self-signed CA certificate).
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestAuthority(const std::string& common_name);
  TestAuthority(TestAuthority&&) noexcept;
  TestAuthority& operator=(TestAuthority&&) noexcept;
  ~TestAuthority();

  [[nodiscard]] const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  // A server certificate and key signed by this authority.
  [[nodiscard]] TlsIdentity issue(const CertificateSpec& spec) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

// The authority that the clients of this test process trust: made on first
// use, its certificate written to a temporary file that SSL_CERT_FILE names
// (the file is removed at exit). Call it before the first client is built,
// for example from a namespace-scope initializer of the test file.
[[nodiscard]] const TestAuthority& trusted_authority();

// The file of trusted_authority(), for a child process's SSL_CERT_FILE.
[[nodiscard]] const std::string& trusted_authority_file();

// A certificate of trusted_authority() for 127.0.0.1 and localhost.
[[nodiscard]] TlsIdentity loopback_identity();

}  // namespace quellmar::mock
