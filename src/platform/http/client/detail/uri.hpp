// Inside the HTTP client: URLs taken apart and put together again (RFC 3986),
// for http and https. Not part of the module's interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::http::detail {

// An absolute URL's parts, as written (nothing decoded). The scheme is in
// lower case; the host keeps an IPv6 address's brackets.
struct Uri {
  std::string scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::optional<std::string> port;  // digits, when the authority names one
  std::string path;                 // "/" at least, dot segments removed
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The URL in its normal form: scheme://[user[:password]@]host[:port]path[?query][#fragment].
  [[nodiscard]] std::string text() const;
};

// |url| taken apart, or why it is no absolute URL: a scheme and an
// authority with a host, no blank, control byte or byte above 0x7f, a host
// of URL characters (or an IPv6 address in brackets) and a port of digits.
[[nodiscard]] std::expected<Uri, std::string> parse_uri(std::string_view url);

// Where |reference| (a redirect's Location) points from |base| (RFC 3986
// 5.2), or why it points nowhere. Blanks and bytes above 0x7f in it are
// percent-encoded first, as browsers do.
[[nodiscard]] std::expected<Uri, std::string> resolve_reference(const Uri& base,
                                                                std::string_view reference);

// |text| with its %XX escapes decoded (a malformed one stays as it is).
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace quellmar::http::detail
