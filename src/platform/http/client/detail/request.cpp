// Request checks and URL parts.
#include "platform/http/client/detail/request.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/http/client/detail/uri.hpp"
#include "platform/http/client/detail/url.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

// Accepts the HTTP token characters: digits, ASCII letters, and the listed specials.
bool is_token_char(unsigned char c) {
  constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         SPECIALS.find(static_cast<char>(c)) != std::string_view::npos;
}

// A value that cannot end its header line early or smuggle in another.
bool is_header_value(std::string_view value) {
  return !holds_line_breaker(value);
}

// Every request error is of kind InvalidRequest and names the URL with its credentials redacted.
ClientError request_error(std::string_view url, std::string_view reason) {
  return ClientError(
      ClientErrorKind::InvalidRequest,
      fmt::format("error building request for url ({}): {}", redact_url(url), reason));
}

// Headers that say how the message is framed or its connection kept: the
// client writes them from the request itself, and a caller's could make the
// server read the body, or the next request, otherwise.
constexpr std::array<std::string_view, 4> FRAMING_HEADERS = {
    "content-length",
    "transfer-encoding",
    "expect",
    "connection",
};

// The parts of |uri|, an http or https URL.
std::expected<UrlParts, std::string> target_of(const Uri& uri) {
  UrlParts target;
  target.scheme = uri.scheme;
  target.host = uri.host;
  target.url = uri.text();
  target.port_given = uri.port.has_value();
  if (uri.port) {
    // A port of 0, above 65535, or without a leading number (where atoi returns 0) is rejected:
    // ":8080" gives 8080, while ":0" and ":x" fail.
    const int number = std::atoi(uri.port->c_str());
    if (number <= 0 || number > 65535) {
      return std::unexpected(std::string("invalid URL: bad port"));
    }
    target.port = static_cast<std::uint16_t>(number);
  } else {
    target.port = uri.scheme == "https" ? 443 : 80;
  }
  // The request target is the path plus "?query"; a query that is present but empty still adds the
  // '?'.
  target.target = uri.path;
  if (uri.query) {
    target.target += '?';
    target.target += *uri.query;
  }
  target.has_credentials = uri.user.has_value();
  return target;
}

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// The URLs this thread parsed last, with their parts: a client sends to the
// same few URLs over and over, and taking one apart allocates for every part.
struct ParsedUrls {
  static constexpr std::size_t SIZE = 4;
  // Four entries, replaced round robin; because the table is thread_local, no lock guards it.
  std::array<std::optional<std::pair<std::string, UrlParts>>, SIZE> entries;
  std::size_t next = 0;  // replaced next, round robin

  [[nodiscard]] const UrlParts* find(std::string_view url) const {
    for (const auto& entry : entries) {
      if (entry && entry->first == url) {
        return &entry->second;
      }
    }
    return nullptr;
  }
  void add(std::string url, UrlParts target) {
    entries[next].emplace(std::move(url), std::move(target));
    next = (next + 1) % SIZE;
  }
};

// One table per thread, so a parse on one thread never sees or changes another thread's entries.
thread_local ParsedUrls parsed_urls;

}  // namespace

// The empty string is not a token.
bool is_token(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// A hit returns a copy of the cached parts. Only successful parses are cached, so a bad URL is
// parsed again on each call.
std::expected<UrlParts, std::string> parse_target(const std::string& url) {
  if (const UrlParts* known = parsed_urls.find(url)) {
    return *known;
  }
  auto parsed = parse_uri(url);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  if (!is_web_scheme(parsed->scheme)) {
    return std::unexpected(
        fmt::format("invalid URL: the scheme \"{}\" is neither http nor https", parsed->scheme));
  }
  auto target = target_of(*parsed);
  if (target) {
    parsed_urls.add(url, *target);
  }
  return target;
}

// Resolves |location| against |base| without using the cache; a non-http(s) result fails with its
// own protocol message.
std::expected<UrlParts, std::string> resolve_location(const std::string& base,
                                                      const std::string& location) {
  auto parsed = parse_uri(base);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  auto next = resolve_reference(*parsed, location);
  if (!next) {
    return std::unexpected(std::move(next).error());
  }
  if (!is_web_scheme(next->scheme)) {
    return std::unexpected(fmt::format("Protocol \"{}\" not supported or disabled", next->scheme));
  }
  return target_of(*next);
}

// User and password are both percent-decoded; a missing password stays nullopt, distinct from an
// empty one.
std::optional<UserInfo> url_credentials(const std::string& url) {
  auto parsed = parse_uri(url);
  if (!parsed || !parsed->user) {
    return std::nullopt;
  }
  UserInfo info{percent_decode(*parsed->user), std::nullopt};
  if (parsed->password) {
    info.password = percent_decode(*parsed->password);
  }
  return info;
}

// Joins the decoded user and password as "user:password", or gives the user alone when no password
// is present: "a%40b:pw" becomes "a@b:pw".
std::optional<std::string> url_user_info(const std::string& url) {
  std::optional<UserInfo> info = url_credentials(url);
  if (!info) {
    return std::nullopt;
  }
  if (info->password) {
    info->user += ':';
    info->user += *info->password;
  }
  return std::move(info->user);
}

// Checks the method, then the URL, then each header in order, and returns the first failure it
// finds.
std::expected<UrlParts, ClientError> check_request(const ClientRequest& request) {
  if (!is_token(request.method)) {
    return std::unexpected(request_error(request.url, "invalid method"));
  }
  auto target = parse_target(request.url);
  if (!target) {
    return std::unexpected(request_error(request.url, target.error()));
  }
  for (const ClientHeader& header : request.headers) {
    if (!is_token(header.name)) {
      return std::unexpected(request_error(request.url, "invalid header name"));
    }
    // Framing header names are matched ignoring case, so "Content-Length" is refused just as
    // "content-length" is.
    if (std::ranges::any_of(FRAMING_HEADERS, [&](std::string_view name) {
          return equals_ignoring_ascii_case(header.name, name);
        })) {
      return std::unexpected(request_error(
          request.url,
          fmt::format("the header \"{}\" frames the message, which the client does itself",
                      header.name)));
    }
    if (!is_header_value(header.value)) {
      return std::unexpected(
          request_error(request.url, fmt::format("invalid value for header \"{}\"", header.name)));
    }
  }
  return std::move(*target);
}

}  // namespace quellmar::http::detail
