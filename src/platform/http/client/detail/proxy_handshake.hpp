// Inside the HTTP client: how a connection reaches its origin, and the
// handshake with a SOCKS proxy. Not part of the module's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/http/client/detail/proxy.hpp"
#include "platform/http/client/detail/request.hpp"
#include "platform/http/client/detail/socks.hpp"
#include "platform/http/client/error.hpp"

namespace quellmar::http::detail {

// How a request reaches its origin: straight; through a proxy that takes the
// request in absolute form (an http or https proxy, for an http URL); or
// through a tunnel that the proxy opens (CONNECT to an http or https proxy
// for an https URL, or SOCKS for either). An https proxy is spoken to over
// TLS of its own, so an https origin behind it is TLS inside TLS.
struct Route {
  enum class Kind : std::uint8_t { Direct, Forward, Tunnel };
  enum class Proxy : std::uint8_t { None, Http, Https, Socks };
  Kind kind = Kind::Direct;
  Proxy proxy = Proxy::None;
  SocksVersion socks = SocksVersion::Socks5;  // when Socks
  std::string host;                           // the proxy's, unless Direct
  std::uint16_t port = 0;
  // "Basic ..." from the user information of an http or https proxy's URL,
  // or empty.
  std::string authorization;
  // The decoded user information of a SOCKS proxy's URL: SOCKS5's user name
  // and password, SOCKS4's user id.
  std::optional<UserInfo> credentials;
};

// The route to |target| by |proxies|, or why the proxy chosen cannot be used
// (a scheme the client does not speak, or a URL it cannot read).
[[nodiscard]] std::expected<Route, std::string> route_for(const UrlParts& target,
                                                          const ProxySettings& proxies);

// RFC 4648 base64, for Basic credentials.
[[nodiscard]] std::string base64(std::string_view bytes);

// Why a SOCKS handshake failed: the socket's error (the caller names a
// timeout or a cancellation), or the proxy's refusal or malformed reply.
struct SocksFailure {
  ClientErrorKind kind = ClientErrorKind::Connect;
  std::string detail;
  boost::system::error_code error;  // set when the socket failed
};

// Asks the SOCKS proxy on |socket| (connected to it) for a connection to
// |destination| by |route|'s version and credentials. Each reply is read
// whole and no further: bytes beyond it are a malformed reply.
[[nodiscard]] boost::asio::awaitable<std::optional<SocksFailure>> socks_handshake(
    boost::asio::ip::tcp::socket& socket, const Route& route, SocksDestination destination);

// The destination of a SOCKS CONNECT to |address|, or to |name| when there
// is none, on |port|.
[[nodiscard]] SocksDestination socks_destination(
    const std::optional<boost::asio::ip::address>& address, std::string_view name,
    std::uint16_t port);

}  // namespace quellmar::http::detail
