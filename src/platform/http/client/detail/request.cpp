// Request checks and URL parts. URLs are read by libcurl's URL parser (the
// one part of libcurl the client uses), so that a URL, a redirect's Location
// and NO_PROXY's hosts mean what they meant while libcurl sent the requests.
#include "platform/http/client/detail/request.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/http/client/detail/url.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

bool is_token_char(unsigned char c) {
  constexpr std::string_view SPECIALS = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         SPECIALS.find(static_cast<char>(c)) != std::string_view::npos;
}

// A value that cannot end its header line early or smuggle in another.
bool is_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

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

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// |url| in libcurl's parser, or why it is no URL.
std::expected<UrlHandle, std::string> parse_url(const std::string& url) {
  UrlHandle parsed(curl_url());
  if (!parsed) {
    return std::unexpected(std::string("out of memory"));
  }
  if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      code != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid URL: {}", curl_url_strerror(code)));
  }
  return parsed;
}

// One part of |url|, or nothing when it has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string value(text);
  curl_free(text);
  return value;
}

std::expected<UrlParts, std::string> target_of(CURLU* url) {
  UrlParts target;
  std::optional<std::string> scheme = part(url, CURLUPART_SCHEME);
  std::optional<std::string> host = part(url, CURLUPART_HOST);
  std::optional<std::string> port = part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::optional<std::string> whole = part(url, CURLUPART_URL);
  if (!scheme || !host || !port || !whole) {
    return std::unexpected(std::string("invalid URL: incomplete"));
  }
  target.scheme = std::move(*scheme);
  target.host = std::move(*host);
  target.url = std::move(*whole);
  const int number = std::atoi(port->c_str());
  if (number <= 0 || number > 65535) {
    return std::unexpected(std::string("invalid URL: bad port"));
  }
  target.port = static_cast<std::uint16_t>(number);
  target.target = part(url, CURLUPART_PATH).value_or("/");
  if (target.target.empty()) {
    target.target = "/";
  }
  if (std::optional<std::string> query = part(url, CURLUPART_QUERY)) {
    target.target += '?';
    target.target += *query;
  }
  target.port_given = part(url, CURLUPART_PORT).has_value();
  target.has_credentials = part(url, CURLUPART_USER).has_value() ||
                           part(url, CURLUPART_PASSWORD).has_value() ||
                           part(url, CURLUPART_OPTIONS).has_value();
  return target;
}

// The URLs this thread parsed last, with their parts: a client sends to the
// same few URLs over and over, and libcurl's parser allocates for every part.
struct ParsedUrls {
  static constexpr std::size_t SIZE = 4;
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

thread_local ParsedUrls parsed_urls;

}  // namespace

bool is_token(std::string_view text) noexcept {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

std::expected<UrlParts, std::string> parse_target(const std::string& url) {
  if (const UrlParts* known = parsed_urls.find(url)) {
    return *known;
  }
  auto parsed = parse_url(url);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  if (std::optional<std::string> scheme = part(parsed->get(), CURLUPART_SCHEME);
      scheme && *scheme != "http" && *scheme != "https") {
    return std::unexpected(
        fmt::format("invalid URL: the scheme \"{}\" is neither http nor https", *scheme));
  }
  auto target = target_of(parsed->get());
  if (target) {
    parsed_urls.add(url, *target);
  }
  return target;
}

std::expected<UrlParts, std::string> resolve_location(const std::string& base,
                                                      const std::string& location) {
  auto parsed = parse_url(base);
  if (!parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  // The flags libcurl itself follows a redirect with.
  if (const CURLUcode code = curl_url_set(parsed->get(), CURLUPART_URL, location.c_str(),
                                          CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      code != CURLUE_OK) {
    return std::unexpected(fmt::format("invalid redirect URL: {}", curl_url_strerror(code)));
  }
  return target_of(parsed->get());
}

std::optional<UserInfo> url_credentials(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) {
    return std::nullopt;
  }
  std::optional<std::string> user = part(parsed->get(), CURLUPART_USER, CURLU_URLDECODE);
  if (!user) {
    return std::nullopt;
  }
  return UserInfo{std::move(*user), part(parsed->get(), CURLUPART_PASSWORD, CURLU_URLDECODE)};
}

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
