// Keys and certificates by OpenSSL's C API: no openssl command, no files but
// the one that SSL_CERT_FILE names.
#include "support/test_tls.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quellmar::mock {
namespace {

// Deleters let unique_ptr free OpenSSL objects even when check throws partway through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns an OpenSSL failure into std::runtime_error("test TLS: <what> failed").
void check(bool ok, std::string_view what) {
  if (!ok) {
    throw std::runtime_error("test TLS: " + std::string(what) + " failed");
  }
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "making a key");
  return key;
}

// Serial numbers unique within the process, so that no two certificates of
// one authority look alike to a verifier.
long next_serial() {
  // Atomic, so issue calls on several threads still get distinct serials, counting up from 1.
  static std::atomic<long> serial = 1;
  return serial++;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // No configuration database is used; issuer and subject are given so "hash" and "keyid" values
  // can be computed from them.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "making an extension");
  // -1 appends the extension; it is freed before |added| is checked, so a failed add leaks
  // nothing.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "adding an extension");
}

// A certificate for |subject_key| named |common_name|, valid from an hour ago
// for a day (or, |expired|, until a day ago), issued
// by |issuer| (itself when null) once signed.
Certificate new_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                            bool expired) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "making a certificate");
  X509* c = certificate.get();
  // Version field 2 is X.509 v3, the version that allows extensions.
  check(X509_set_version(c, 2) == 1, "setting the version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), next_serial()) == 1, "setting the serial");
  constexpr long HOUR = 3600;
  constexpr long DAY = 24 * HOUR;
  // Valid: not before now-3600 s, not after now+86400 s; expired: from now-172800 s to now-86400
  // s.
  X509_gmtime_adj(X509_getm_notBefore(c), expired ? -2 * DAY : -HOUR);
  X509_gmtime_adj(X509_getm_notAfter(c), expired ? -DAY : DAY);
  check(X509_set_pubkey(c, subject_key) == 1, "setting the key");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                   -1, 0) == 1,
        "naming the subject");
  // With no issuer the issuer name is the subject's own, which makes the certificate self-signed.
  check(X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
        "naming the issuer");
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "signing");
}

std::string pem_of(X509* certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "writing a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The memory BIO's data is not NUL-terminated, so |size| bounds the copy, which is taken before
  // the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The trusted authority's certificate in a temporary file, removed at exit.
class AuthorityFile {
 public:
  explicit AuthorityFile(const std::string& pem) {
    const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    // TMPDIR is used unless it is unset or empty; mkstemp replaces the six X's in place.
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quellmar-ca-XXXXXX";
    const int fd = ::mkstemp(path_.data());
    check(fd >= 0, "making the authority's file");
    // A short write counts as failure; the descriptor is closed before the check can throw.
    const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
    ::close(fd);
    check(written, "writing the authority's file");
  }
  AuthorityFile(const AuthorityFile&) = delete;
  AuthorityFile& operator=(const AuthorityFile&) = delete;
  ~AuthorityFile() { std::remove(path_.c_str()); }

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Certificate certificate;
};

TestAuthority::TestAuthority(const std::string& common_name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->certificate = new_certificate(keys_->key.get(), common_name, nullptr, false);
  X509* c = keys_->certificate.get();
  // The extensions are added before signing so the signature covers them; the subject key
  // identifier is what issued certificates' "keyid" authority key identifier refers to.
  add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(c, c, NID_subject_key_identifier, "hash");
  sign(c, keys_->key.get());
  certificate_pem_ = pem_of(c);
}

TestAuthority::TestAuthority(TestAuthority&&) noexcept = default;
TestAuthority& TestAuthority::operator=(TestAuthority&&) noexcept = default;
TestAuthority::~TestAuthority() = default;

TlsIdentity TestAuthority::issue(const CertificateSpec& spec) const {
  const Key key = new_key();
  X509* issuer = keys_->certificate.get();
  const std::string common_name =
      !spec.dns_names.empty() ? spec.dns_names.front()
                              : (!spec.ip_addresses.empty() ? spec.ip_addresses.front() : "server");
  Certificate certificate = new_certificate(key.get(), common_name, issuer, spec.expired);
  X509* c = certificate.get();
  std::string names;
  for (const std::string& dns : spec.dns_names) {
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : spec.ip_addresses) {
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  }
  add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(c, issuer, NID_key_usage, "critical,digitalSignature");
  add_extension(c, issuer, NID_ext_key_usage, "serverAuth");
  add_extension(c, issuer, NID_authority_key_identifier, "keyid");
  if (!names.empty()) {
    add_extension(c, issuer, NID_subject_alt_name, names);
  }
  // Signed with the authority's key, not the new key, so it chains to the authority's certificate.
  sign(c, keys_->key.get());
  return TlsIdentity{.certificate_pem = pem_of(c), .key_pem = pem_of(key.get())};
}

namespace {

struct Trusted {
  TestAuthority authority{"quellmar test authority"};
  // Members are built in declaration order, so the authority exists before its PEM is written to
  // the file.
  AuthorityFile file{authority.certificate_pem()};

  Trusted() {
    // Read by OpenSSL's default verify paths when a client builds its context.
    ::setenv("SSL_CERT_FILE", file.path().c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }
};

const Trusted& trusted() {
  // A function-local static: built once, on the first call, with thread-safe initialization.
  static const Trusted instance;
  return instance;
}

}  // namespace

const TestAuthority& trusted_authority() {
  return trusted().authority;
}

const std::string& trusted_authority_file() {
  return trusted().file.path();
}

TlsIdentity loopback_identity() {
  // Each call makes a new key and certificate.
  return trusted_authority().issue({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
}

}  // namespace quellmar::mock
