// Removal of credentials from URL text.
#include "platform/http/client/detail/url.hpp"

namespace quellmar::http::detail {

std::string redact_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  // The last '@' ends the user information: a password may hold an unescaped '@'.
  const std::size_t at = host_part.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  std::string redacted(url.substr(0, authority));
  redacted += url.substr(authority + at + 1);
  return redacted;
}

}  // namespace quellmar::http::detail
