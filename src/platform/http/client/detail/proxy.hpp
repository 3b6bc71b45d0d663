// The proxy settings of the environment, read the way the client applies
// them: each variable in either letter case, the lower-case one first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::http::detail {

struct ProxySettings {
  std::string http;      // proxy for http URLs; empty: go direct
  std::string https;     // proxy for https URLs; empty: go direct
  std::string no_proxy;  // hosts reached directly, in NO_PROXY's own syntax

  // The proxy for |url|, chosen by its scheme (http when it has none).
  [[nodiscard]] const std::string& for_url(std::string_view url) const;

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Each setting from its lower-case variable, else its upper-case one; an
// empty value counts as unset. ALL_PROXY stands in for a scheme without its
// own proxy.
[[nodiscard]] ProxySettings read_proxy_settings(const EnvLookup& lookup);

// Whether no proxy applies to |host| by the NO_PROXY list |no_proxy|, read
// as libcurl reads it: "*", or a name that is the host or a domain it is
// in, or the host's own address.
[[nodiscard]] bool no_proxy_covers(std::string_view no_proxy, std::string_view host);

// read_proxy_settings over the process environment.
[[nodiscard]] ProxySettings proxy_settings_from_environment();

}  // namespace quellmar::http::detail
