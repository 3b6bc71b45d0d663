// Inside the HTTP client: TLS for its transport. One context for the
// whole process, so that the trust store is read and decoded once, and the
// per-connection settings every handshake needs. Not part of the module's
// interface.
#pragma once

#include <openssl/ssl.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace quellmar::http::detail {

// The client context of the process, built on first use: the default verify
// paths (the system store, or the files SSL_CERT_FILE and SSL_CERT_DIR name),
// peers verified always, TLS 1.2 at least. Its error says why it could not be
// built.
[[nodiscard]] std::expected<boost::asio::ssl::context*, std::string> client_tls_context();

// Prepares |ssl| for a handshake with |host| (a name, or an address, an IPv6
// one without brackets): the name for SNI unless it is an address, the check
// of the certificate against it, and ALPN http/1.1. False when OpenSSL
// refuses one of them.
[[nodiscard]] bool prepare_tls(SSL* ssl, std::string_view host);

// Why the handshake of |ssl| failed with |error|: the certificate check's own
// reason where that was the failure.
[[nodiscard]] std::string handshake_failure(SSL* ssl, const boost::system::error_code& error);

struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
// A session kept to resume the next connection to the same origin.
using TlsSession = std::unique_ptr<SSL_SESSION, SessionFree>;

}  // namespace quellmar::http::detail
