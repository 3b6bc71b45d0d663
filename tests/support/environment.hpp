// The process environment as hermetic tests want it.
#pragma once

#include <array>
#include <cstdlib>

namespace quellmar::mock {

// The variables from which HTTP clients take their proxies.
inline constexpr std::array<const char*, 8> PROXY_VARIABLES = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
    "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY",
};

// Removes the proxy variables, so that a proxy of the developer's environment
// never carries a test's requests to its loopback servers. Call it before
// building a client (a namespace-scope initializer of the test file will do).
inline bool clear_proxy_environment() {
  for (const char* name : PROXY_VARIABLES) {
    unsetenv(name);
  }
  return true;
}

}  // namespace quellmar::mock
