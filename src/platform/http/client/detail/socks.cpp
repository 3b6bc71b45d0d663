// SOCKS messages and the reading of the proxy's replies (RFC 1928, RFC 1929,
// and SOCKS4 and 4a as their authors wrote them up).
#include "platform/http/client/detail/socks.hpp"

#include <fmt/format.h>

namespace quellmar::http::detail {
namespace {

// Reads the byte as unsigned, so codes compare and format as 0 to 255 whatever the signedness of
// char; the caller must keep i below the size.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

// Network byte order, high byte first: port 443 (0x01BB) appends 0x01 then 0xBB.
void append_port(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

// Text for the REP byte of a SOCKS5 CONNECT reply; 0 means success and is handled before this is
// called.
std::string_view socks5_reason(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

// Text for the CD byte of a SOCKS4 reply; 90 means granted and is handled before this is called.
std::string_view socks4_reason(std::uint8_t code) {
  switch (code) {
    case 91:
      return "request rejected or failed";
    case 92:
      return "the proxy cannot reach the client's identd";
    case 93:
      return "the client's identd reports another user id";
    default:
      return "unknown reply code";
  }
}

// The size of a SOCKS5 CONNECT reply, once enough of it has arrived to tell.
std::expected<std::optional<std::size_t>, std::string> connect5_size(std::string_view bytes) {
  // The first two bytes are left to the caller, which has already checked the version and reads
  // REP itself.
  if (bytes.size() < 3) {
    return std::nullopt;
  }
  // The reserved byte is checked as soon as it arrives, so a bad reply fails without waiting for
  // the rest.
  if (byte_at(bytes, 2) != 0) {
    return std::unexpected(fmt::format("the reserved byte is {}, not 0", byte_at(bytes, 2)));
  }
  if (bytes.size() < 4) {
    return std::nullopt;
  }
  // The size is the 4-byte header (VER, REP, RSV, ATYP), then the address, then a 2-byte port.
  // IPv4 gives 10 bytes; a 10-byte name gives 4 + 1 + 10 + 2 = 17.
  switch (byte_at(bytes, 3)) {
    case 1:
      return 4 + 4 + 2;
    case 4:
      return 4 + 16 + 2;
    case 3:
      if (bytes.size() < 5) {
        return std::nullopt;
      }
      return 4 + 1 + std::size_t{byte_at(bytes, 4)} + 2;
    default:
      return std::unexpected(fmt::format("unknown address type {}", byte_at(bytes, 3)));
  }
}

}  // namespace

std::expected<std::optional<SocksReply>, std::string> read_socks_reply(SocksReplyKind kind,
                                                                       std::string_view bytes) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  // Method and Connect5 replies carry version 5, the RFC 1929 status carries 1, and a SOCKS4 reply
  // carries VN 0. The first byte is checked alone, so a reply of the wrong kind fails at once.
  const std::uint8_t version = kind == SocksReplyKind::Method     ? 5
                               : kind == SocksReplyKind::Password ? 1
                               : kind == SocksReplyKind::Connect5 ? 5
                                                                  : 0;
  if (byte_at(bytes, 0) != version) {
    return std::unexpected(fmt::format("the version is {}, not {}", byte_at(bytes, 0), version));
  }
  // Method and Password replies are 2 bytes; a SOCKS4 reply is 8: VN, CD, a 2-byte port and a
  // 4-byte address.
  std::size_t size = 2;
  if (kind == SocksReplyKind::Connect4) {
    size = 8;
  } else if (kind == SocksReplyKind::Connect5) {
    auto known = connect5_size(bytes);
    if (!known) {
      return std::unexpected(std::move(known).error());
    }
    if (!*known) {
      return std::nullopt;
    }
    size = **known;
  }
  if (bytes.size() < size) {
    return std::nullopt;
  }
  // The code is the second byte for every kind.
  return SocksReply{.size = size, .code = byte_at(bytes, 1)};
}

std::optional<std::string> socks_refusal(SocksReplyKind kind, SocksReply reply,
                                         bool offered_password) {
  switch (kind) {
    case SocksReplyKind::Method:
      // Only a method the greeting offered is accepted: no-auth is always offered,
      // username/password only when offered_password is set.
      if (reply.code == SOCKS5_NO_AUTH || (reply.code == SOCKS5_PASSWORD && offered_password)) {
        return std::nullopt;
      }
      // 0xff means no acceptable method; the message depends on whether a password was offered.
      if (reply.code == 0xff) {
        return std::string(offered_password ? "the proxy accepts none of the offered methods"
                                            : "the proxy wants a user name and password");
      }
      return fmt::format("the proxy chose method {}, which was not offered", reply.code);
    case SocksReplyKind::Password:
      if (reply.code == 0) {
        return std::nullopt;
      }
      return fmt::format("the proxy refused the user name and password (status {})", reply.code);
    case SocksReplyKind::Connect5:
      if (reply.code == 0) {
        return std::nullopt;
      }
      return fmt::format("reply {} ({})", reply.code, socks5_reason(reply.code));
    case SocksReplyKind::Connect4:
      if (reply.code == 90) {
        return std::nullopt;
      }
      return fmt::format("reply {} ({})", reply.code, socks4_reason(reply.code));
  }
  // Reached only for a kind outside the enumerators.
  return std::string("unknown reply");
}

// VER 5, the method count, then the methods: 05 01 00 without a password, 05 02 00 02 with one.
std::string socks5_greeting(bool password) {
  std::string greeting = {5, password ? char{2} : char{1}, char{SOCKS5_NO_AUTH}};
  if (password) {
    greeting += static_cast<char>(SOCKS5_PASSWORD);
  }
  return greeting;
}

// VER 1, ULEN, UNAME, PLEN, PASSWD; each length takes one byte, hence the 255 bound. An empty
// password is accepted.
std::expected<std::string, std::string> socks5_password_request(std::string_view user,
                                                                std::string_view password) {
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return std::unexpected(
        std::string("the proxy's user name and password must each be 1 to 255 bytes"));
  }
  std::string request = {1, static_cast<char>(user.size())};
  request += user;
  request += static_cast<char>(password.size());
  request += password;
  return request;
}

std::expected<std::string, std::string> socks5_connect(const SocksDestination& destination) {
  // VER 5, CMD 1 (CONNECT), RSV 0, then ATYP: 1 for IPv4, 4 for IPv6, 3 for a name behind a length
  // byte. The 3-byte name "a.b" on port 80 gives 05 01 00 03 03 'a' '.' 'b' 00 50.
  std::string request = {5, 1, 0};
  if (destination.address) {
    const std::size_t size = destination.ipv4 ? 4 : 16;
    request += destination.ipv4 ? char{1} : char{4};
    request.append(reinterpret_cast<const char*>(destination.address->data()), size);
  } else {
    if (destination.name.empty() || destination.name.size() > 255) {
      return std::unexpected(std::string("the host name is longer than SOCKS5 carries"));
    }
    request += char{3};
    request += static_cast<char>(destination.name.size());
    request += destination.name;
  }
  append_port(request, destination.port);
  return request;
}

std::expected<std::string, std::string> socks4_connect(const SocksDestination& destination,
                                                       std::string_view user_id) {
  // The request's address field has room for IPv4 only.
  if (destination.address && !destination.ipv4) {
    return std::unexpected(std::string("SOCKS4 reaches IPv4 addresses only"));
  }
  // Both fields end at a NUL, so a NUL inside either would end it early.
  if (user_id.find('\0') != std::string_view::npos ||
      destination.name.find('\0') != std::string::npos) {
    return std::unexpected(std::string("a NUL in the user id or the host name"));
  }
  // VN 4, CD 1 (CONNECT), the port, a 4-byte address, the user id and a NUL; SOCKS4a then adds the
  // name and a NUL.
  std::string request = {4, 1};
  append_port(request, destination.port);
  if (destination.address) {
    // Only the first 4 bytes of the 16-byte array hold the IPv4 address.
    request.append(reinterpret_cast<const char*>(destination.address->data()), 4);
  } else {
    // SOCKS4a: an address 0.0.0.x, x not 0, says that a name follows.
    request += std::string_view("\0\0\0\1", 4);
  }
  request += user_id;
  request += '\0';
  if (!destination.address) {
    request += destination.name;
    request += '\0';
  }
  return request;
}

}  // namespace quellmar::http::detail
