// Reading and writing of the listening address.
#include "server/socket_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace quellmar::server {
namespace {

namespace ip = boost::asio::ip;

// A decimal number of at least one digit that fits |T|; leading zeros are
// allowed (ports and scope ids are written that way sometimes).
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// ":port" at the end of a socket address.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.starts_with(':')) {
    return std::nullopt;
  }
  return parse_decimal<std::uint16_t>(text.substr(1));
}

// inet_pton gives the strict forms: four dotted decimal octets without leading
// zeros for IPv4, the hexadecimal groups with one "::" and an optional dotted
// tail for IPv6. It never consults a resolver. It reads up to a NUL, so a text
// holding one is refused here.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::optional<ip::address_v4> parse_ipv4(std::string_view text) {
  if (has_nul(text)) {
    return std::nullopt;
  }
  const std::string terminated(text);
  ip::address_v4::bytes_type bytes{};
  if (::inet_pton(AF_INET, terminated.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip::address_v4(bytes);
}

std::optional<ip::address_v6> parse_ipv6(std::string_view text, std::uint32_t scope_id) {
  if (has_nul(text)) {
    return std::nullopt;
  }
  const std::string terminated(text);
  ip::address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return ip::address_v6(bytes, scope_id);
}

std::optional<ip::tcp::endpoint> parse_v4_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto address = parse_ipv4(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon));
  if (!address || !port) {
    return std::nullopt;
  }
  return ip::tcp::endpoint(*address, *port);
}

// "[" address ["%" scope] "]" ":" port
std::optional<ip::tcp::endpoint> parse_v6_endpoint(std::string_view text) {
  if (!text.starts_with('[')) {
    return std::nullopt;
  }
  const auto close = text.find(']');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view inside = text.substr(1, close - 1);
  std::uint32_t scope_id = 0;
  if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
    const auto scope = parse_decimal<std::uint32_t>(inside.substr(percent + 1));
    if (!scope) {
      return std::nullopt;
    }
    scope_id = *scope;
    inside = inside.substr(0, percent);
  }
  const auto address = parse_ipv6(inside, scope_id);
  const auto port = parse_port(text.substr(close + 1));
  if (!address || !port) {
    return std::nullopt;
  }
  return ip::tcp::endpoint(*address, *port);
}

}  // namespace

std::expected<ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  if (auto endpoint = parse_v4_endpoint(text)) {
    return *endpoint;
  }
  if (auto endpoint = parse_v6_endpoint(text)) {
    return *endpoint;
  }
  return std::unexpected(std::string(INVALID_SOCKET_ADDRESS));
}

std::string format_socket_address(const ip::tcp::endpoint& address) {
  const ip::address ip = address.address();
  if (ip.is_v4()) {
    return fmt::format("{}:{}", ip.to_v4().to_string(), address.port());
  }
  // The scope is written as its number; asio would write an interface name.
  const ip::address_v6 v6 = ip.to_v6();
  const std::string bare = ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() == 0) {
    return fmt::format("[{}]:{}", bare, address.port());
  }
  return fmt::format("[{}%{}]:{}", bare, v6.scope_id(), address.port());
}

}  // namespace quellmar::server
