// Inside the HTTP client: the checks a request passes before it is sent,
// and the parts of its URL. Not part of the module's interface.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client/client.hpp"

namespace quellmar::http::detail {

// RFC 9110 token: the alphabet of methods and header names.
[[nodiscard]] bool is_token(std::string_view text) noexcept;

// An absolute http or https URL taken apart.
struct UrlParts {
  std::string url;     // the whole URL in its normal form ("http://h:1/")
  std::string scheme;  // "http" or "https"
  std::string host;    // an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string target;            // the path and query, the request line's target
  bool has_credentials = false;  // user information in the authority
  bool port_given = false;       // the authority names its port
};

// |url| taken apart, or why it cannot be requested: it must be absolute,
// well-formed and use http or https.
[[nodiscard]] std::expected<UrlParts, std::string> parse_target(const std::string& url);

// The URL that |location| points to from |base|, as a client follows a
// redirect, or why there is none: an http or https URL only.
[[nodiscard]] std::expected<UrlParts, std::string> resolve_location(const std::string& base,
                                                                    const std::string& location);

// The user information of |url|, percent-decoded, as "user:password" (the
// password left out when there is none), or nothing when it has none or is
// no URL.
[[nodiscard]] std::optional<std::string> url_user_info(const std::string& url);

// The user information of |url|, percent-decoded, taken apart.
struct UserInfo {
  std::string user;
  std::optional<std::string> password;
};
[[nodiscard]] std::optional<UserInfo> url_credentials(const std::string& url);

// Checks |request| (method, URL, header names and values) and gives its URL's
// parts. Errors: InvalidRequest, with "error building request for url".
[[nodiscard]] std::expected<UrlParts, ClientError> check_request(const ClientRequest& request);

}  // namespace quellmar::http::detail
