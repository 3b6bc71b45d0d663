// The client's TLS context and handshake settings.
#include "platform/http/client/detail/tls.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

namespace quellmar::http::detail {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// ALPN's wire form: each protocol name after its length.
constexpr unsigned char ALPN_HTTP1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::expected<std::unique_ptr<ssl::context>, std::string> build_context() {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
      return std::unexpected(std::string("cannot require TLS 1.2"));
    }
    // A body that lasts until the close may end without the peer's
    // close_notify; the reply's own framing tells a cut from an end.
    SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Sessions are kept by the transport, per origin, not in the context.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // OpenSSL's own ciphers, AES-128-GCM first as browsers and Go order them:
    // a server that takes the client's order (nginx's default, for one)
    // encrypts with ten AES rounds instead of fourteen. The TLS 1.2 list is
    // OpenSSL's DEFAULT set (ALL less its complement), the two moved to the
    // front; DEFAULT itself may only open a list.
    if (SSL_CTX_set_ciphersuites(
            native, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") !=
            1 ||
        SSL_CTX_set_cipher_list(native,
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ALL:!COMPLEMENTOFDEFAULT:!eNULL") != 1) {
      return std::unexpected(std::string("cannot order the TLS cipher suites"));
    }
    return context;
  } catch (const boost::system::system_error& error) {
    return std::unexpected(fmt::format("cannot set up TLS: {}", error.code().message()));
  }
}

}  // namespace

std::expected<ssl::context*, std::string> client_tls_context() {
  // Built once, kept until exit: connections of every client share it.
  static const auto context = build_context();
  if (!context) {
    return std::unexpected(context.error());
  }
  return context->get();
}

bool prepare_tls(SSL* ssl, std::string_view host) {
  const std::string name(host);
  boost::system::error_code not_address;
  (void)asio::ip::make_address(name, not_address);
  if (!not_address) {
    // RFC 6066: SNI carries names only; an address is checked as an address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return false;
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return false;
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) {
      return false;
    }
  }
  // Returns 0 on success, unlike the rest.
  return SSL_set_alpn_protos(ssl, ALPN_HTTP1, sizeof ALPN_HTTP1) == 0;
}

std::string handshake_failure(SSL* ssl, const boost::system::error_code& error) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verified));
  }
  if (error == asio::error::eof || error == ssl::error::stream_truncated) {
    return "TLS connect error: the server closed the connection during the handshake";
  }
  return fmt::format("TLS connect error: {}", error.message());
}

}  // namespace quellmar::http::detail
