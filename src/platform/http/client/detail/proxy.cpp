// Reading of the proxy variables, and the matching of NO_PROXY.
#include "platform/http/client/detail/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

struct VariablePair {
  const char* lower;
  const char* upper;
};

// The lower-case name is tried first, and an empty value counts as unset, so an empty http_proxy
// falls through to HTTP_PROXY; when neither has a value the result is empty, which callers read as
// "go direct".
std::string lookup_either(const EnvLookup& lookup, VariablePair names) {
  for (const char* name : {names.lower, names.upper}) {
    if (std::optional<std::string> value = lookup(name); value && !value->empty()) {
      return *value;
    }
  }
  return {};
}

bool has_https_scheme(std::string_view url) {
  constexpr std::string_view SCHEME = "https:";
  if (url.size() < SCHEME.size()) {
    return false;
  }
  for (std::size_t i = 0; i < SCHEME.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != SCHEME[i]) {
      return false;
    }
  }
  return true;
}

// Strips one pair of brackets, so that "[::1]" becomes "::1"; make_address can then parse it and
// NO_PROXY entries can compare with it.
std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

bool no_proxy_covers(std::string_view no_proxy, std::string_view host) {
  no_proxy = trim_blanks(no_proxy);
  if (no_proxy == "*") {
    return true;
  }
  host = without_brackets(host);
  // An empty host, or one ending in a dot, is never covered, whatever the list holds.
  if (host.empty() || host.back() == '.') {
    return false;
  }
  boost::system::error_code error;
  (void)boost::asio::ip::make_address(host, error);
  // A host that parses as an address is matched only whole: neither the leading-dot stripping nor
  // the domain-suffix rule below applies to it.
  const bool is_address = !error;
  while (!no_proxy.empty()) {
    // Entries end at a comma, space or tab. "a.com, b.com" yields "a.com", an empty entry that is
    // skipped, then "b.com".
    const std::size_t end = std::min(no_proxy.find_first_of(", \t"), no_proxy.size());
    std::string_view entry = no_proxy.substr(0, end);
    no_proxy.remove_prefix(std::min(end + 1, no_proxy.size()));
    if (!is_address && entry.starts_with('.')) {
      entry.remove_prefix(1);
    }
    if (entry.empty()) {
      continue;
    }
    if (equals_ignoring_ascii_case(entry, host)) {
      return true;
    }
    // A suffix match needs a dot just before it: the entry "example.com" covers "api.example.com"
    // but not "badexample.com", where that character is 'd'.
    if (!is_address && host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        equals_ignoring_ascii_case(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

const std::string& ProxySettings::for_url(std::string_view url) const {
  return has_https_scheme(url) ? https : http;
}

ProxySettings read_proxy_settings(const EnvLookup& lookup) {
  const std::string all = lookup_either(lookup, {"all_proxy", "ALL_PROXY"});
  ProxySettings settings{
      .http = lookup_either(lookup, {"http_proxy", "HTTP_PROXY"}),
      .https = lookup_either(lookup, {"https_proxy", "HTTPS_PROXY"}),
      .no_proxy = lookup_either(lookup, {"no_proxy", "NO_PROXY"}),
  };
  // ALL_PROXY fills only a scheme whose own variables were both empty or unset.
  if (settings.http.empty()) {
    settings.http = all;
  }
  if (settings.https.empty()) {
    settings.https = all;
  }
  return settings;
}

ProxySettings proxy_settings_from_environment() {
  return read_proxy_settings([](const char* name) -> std::optional<std::string> {
    // The environment is only read, here; nothing in the
    // process changes it while clients are built.
    if (const char* value = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe)
      return std::string(value);
    }
    return std::nullopt;
  });
}

}  // namespace quellmar::http::detail
