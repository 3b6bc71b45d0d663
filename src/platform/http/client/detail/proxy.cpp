// Reading of the proxy variables.
#include "platform/http/client/detail/proxy.hpp"

#include <cctype>
#include <cstdlib>

namespace quellmar::http::detail {
namespace {

struct VariablePair {
  const char* lower;
  const char* upper;
};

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

}  // namespace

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
