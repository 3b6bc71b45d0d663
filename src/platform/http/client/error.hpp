// The error of the HTTP client: what failed, as a kind and a display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quellmar::http {

enum class ClientErrorKind : std::uint8_t {
  Builder,           // the client itself could not be built
  InvalidRequest,    // the request cannot be sent: a bad URL or scheme, a malformed header
  Resolve,           // a host name (the server's or the proxy's) did not resolve
  Connect,           // no connection: refused, unreachable, or the proxy refused the tunnel
  Tls,               // the TLS handshake or the certificate check failed
  Timeout,           // the whole-request time limit passed
  TooManyRedirects,  // the server redirected more often than the client follows
  Connection,        // the connection broke, or closed before the reply was complete
  Protocol,          // the reply is not valid HTTP, or redirects where the client cannot go
  Cancelled,         // the caller cancelled the request or dropped the response
  TooLarge,          // the body is longer than the caller would read whole
  Other,             // anything else the transfer reported
};

// The kind's name, as the debug form shows it ("Timeout").
[[nodiscard]] std::string_view to_string(ClientErrorKind kind) noexcept;

class ClientError {
 public:
  ClientError(ClientErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  [[nodiscard]] ClientErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] bool is_timeout() const noexcept { return kind_ == ClientErrorKind::Timeout; }

  // The display text: what failed, for which URL (credentials left out), and
  // why, in one of these forms:
  //   "error building client: ..."                        Client::create failed
  //   "error building request for url (URL): ..."        the request was refused
  //   "error sending request for url (URL): ..."         before the response head
  //   "error reading response body from url (URL): ..."  after it
  // e.g. "error sending request for url (http://127.0.0.1:9/v1): Failed to
  // connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server
  // (Connection refused)".
  [[nodiscard]] std::string message() const { return message_; }
  // The debug form, as an exit report shows it: Connect("error sending ...").
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientErrorKind kind_;
  std::string message_;
};

}  // namespace quellmar::http
