// Inside the HTTP client: the SOCKS4, SOCKS4a and SOCKS5 messages the client
// sends a proxy, and a strict reader of the proxy's replies. Pure: no I/O,
// so that the replies, which are outside bytes, can be read from any number
// of pieces and fuzzed. Not part of the module's interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::http::detail {

// The SOCKS versions a proxy URL names: socks4 and socks5 resolve the
// origin's name here, socks4a and socks5h send the name to the proxy.
enum class SocksVersion : std::uint8_t { Socks4, Socks4a, Socks5, Socks5h };

// The SOCKS5 authentication methods the client speaks (RFC 1928 3).
inline constexpr std::uint8_t SOCKS5_NO_AUTH = 0x00;
inline constexpr std::uint8_t SOCKS5_PASSWORD = 0x02;

// Which reply the client waits for.
enum class SocksReplyKind : std::uint8_t {
  Method,    // SOCKS5: the method the proxy chose (VER 5, METHOD)
  Password,  // RFC 1929: the outcome of the username/password check (VER 1, STATUS)
  Connect5,  // SOCKS5: the reply to CONNECT (VER 5, REP, RSV 0, a bound address)
  Connect4,  // SOCKS4 and 4a: the reply to CONNECT (VN 0, CD, port, address)
};

// A whole reply at the front of the bytes read: its size and its code (the
// method, the status, REP or CD).
struct SocksReply {
  std::size_t size = 0;
  std::uint8_t code = 0;
};

// The most bytes any reply takes: a SOCKS5 reply with a 255-byte name.
inline constexpr std::size_t MAX_SOCKS_REPLY = 4 + 1 + 255 + 2;

// Reads a reply of |kind| from |bytes|, what has arrived so far: nothing
// while it is not yet whole, the reply once it is, or why the bytes are no
// such reply. Bytes past the reply are left to the caller. The answer for a
// longer |bytes| never contradicts that for a prefix of it.
[[nodiscard]] std::expected<std::optional<SocksReply>, std::string> read_socks_reply(
    SocksReplyKind kind, std::string_view bytes);

// Why a whole reply of |kind| refuses what was asked, or nothing when it
// grants it. |offered_password|: the greeting offered username/password.
[[nodiscard]] std::optional<std::string> socks_refusal(SocksReplyKind kind, SocksReply reply,
                                                       bool offered_password);

// SOCKS5's greeting: no authentication, and with |password| username and
// password as well.
[[nodiscard]] std::string socks5_greeting(bool password);

// RFC 1929's request, or why |user| and |password| do not fit in it (each at
// most 255 bytes, the user name not empty).
[[nodiscard]] std::expected<std::string, std::string> socks5_password_request(
    std::string_view user, std::string_view password);

// The destination of a CONNECT: an address (4 or 16 bytes, network order) or
// a name for the proxy to resolve.
struct SocksDestination {
  std::optional<std::array<std::uint8_t, 16>> address;  // IPv6, or IPv4 in the first 4
  bool ipv4 = false;
  std::string name;  // when there is no address
  std::uint16_t port = 0;
};

// SOCKS5's CONNECT to |destination|, or why it cannot be asked (a name
// longer than 255 bytes).
[[nodiscard]] std::expected<std::string, std::string> socks5_connect(
    const SocksDestination& destination);

// SOCKS4's CONNECT, or 4a's when |destination| has a name, with |user_id|;
// or why it cannot be asked (an IPv6 address, a NUL in the name or user id).
[[nodiscard]] std::expected<std::string, std::string> socks4_connect(
    const SocksDestination& destination, std::string_view user_id);

}  // namespace quellmar::http::detail
