// Fuzzes where a redirect leads and which road the client takes there: a
// Location value is resolved against the URL that gave it, and the proxy
// choice for the place it names is made with a NO_PROXY list from the input.
// A resolved place has a host, a port and a path, and its written form reads
// back as the same place; a host that the list exempts goes straight, and
// every other one through the proxy; no credential of the list or the
// location ever makes a route out of nothing.
//
// The input is a Location value, a NUL, then a NO_PROXY list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "platform/http/client/detail/proxy.hpp"
#include "platform/http/client/detail/proxy_handshake.hpp"
#include "platform/http/client/detail/request.hpp"
#include "platform/http/client/detail/transport.hpp"

namespace {

namespace detail = quellmar::http::detail;
using quellmar::fuzz::check;

const std::string BASE = "http://127.0.0.1:8080/v1/chat/completions?x=1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quellmar::fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string location(input.substr(0, split));
  const std::string no_proxy(split == std::string_view::npos ? std::string_view()
                                                             : input.substr(split + 1));

  auto next = detail::resolve_location(BASE, location);
  if (!next) {
    check(!next.error().empty(), "a refusal without a reason");
    return 0;
  }
  check(!next->url.empty() && !next->host.empty(), "a place without a URL or a host");
  check(next->port != 0, "a place without a port");
  check(next->target.starts_with('/') || next->target.starts_with('*'),
        "a request target that is not a path");
  check(next->url.starts_with(next->scheme + "://"), "a URL that does not start with its scheme");
  // The written form of a resolved place reads back as the same place.
  const auto again = detail::parse_target(next->url);
  check(again.has_value(), "a resolved URL that does not read again");
  check(again->url == next->url && again->host == next->host && again->port == next->port &&
            again->target == next->target && again->has_credentials == next->has_credentials,
        "a resolved URL that reads back as another place");

  const bool covered = detail::no_proxy_covers(no_proxy, next->host);
  const detail::ProxySettings through_socks{.http = "socks5://proxy.invalid:1080",
                                            .https = "socks5://proxy.invalid:1080",
                                            .no_proxy = no_proxy};
  const detail::ProxySettings through_http{.http = "http://proxy.invalid:3128",
                                           .https = "http://proxy.invalid:3128",
                                           .no_proxy = no_proxy};
  const bool web = next->scheme == "http" || next->scheme == "https";
  if (web) {
    // An exempt host goes straight, whatever the proxy; every other one goes
    // through it.
    const auto socks = detail::route_for(*next, through_socks);
    check(socks.has_value(), "a SOCKS proxy left no route");
    check((socks->kind == detail::Route::Kind::Direct) == covered,
          "NO_PROXY and the road disagree");
    const auto http = detail::route_for(*next, through_http);
    check(http.has_value() && (http->kind == detail::Route::Kind::Direct) == covered,
          "NO_PROXY and the http proxy's road disagree");
  }
  return 0;
}
