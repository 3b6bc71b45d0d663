// The listening address of the proxy: an IP address and a port, read from the
// `server.bind` setting and written back in the same form for the log.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace quellmar::server {

// The one message of a bind address that does not parse.
inline constexpr std::string_view INVALID_SOCKET_ADDRESS = "invalid socket address syntax";

// Reads "a.b.c.d:port" (four decimal numbers of 0 to 255, no leading zeros) or
// "[ipv6]:port" (optionally with a numeric scope, "[fe80::1%2]:port"). Host
// names are refused: nothing is looked up. Errors: INVALID_SOCKET_ADDRESS.
[[nodiscard]] std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(
    std::string_view text);

// The address as the log shows it: "127.0.0.1:8080", "[::1]:8080", "[fe80::1%2]:80".
[[nodiscard]] std::string format_socket_address(const boost::asio::ip::tcp::endpoint& address);

}  // namespace quellmar::server
