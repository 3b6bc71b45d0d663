// The CORS policy around every route: any origin, the methods GET, POST and
// OPTIONS, any request header. An OPTIONS request to any path is a preflight
// that the layer answers itself; every other reply gets the origin and vary
// headers added.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/server/message.hpp"

namespace quellmar::server {

namespace asio = boost::asio;

struct CorsPolicy {
  std::string_view allow_origin;   // "access-control-allow-origin"
  std::string_view allow_methods;  // "access-control-allow-methods"
  std::string_view allow_headers;  // "access-control-allow-headers"
  // "vary": the request headers that the reply depends on (RFC 9110 section 12.5.5).
  std::string_view vary;
};

// "*", "GET,POST,OPTIONS", "*", and "vary" naming the origin and the two
// preflight request headers. No credentials, max-age or exposed headers.
[[nodiscard]] CorsPolicy cors_layer();

// |inner| behind |policy|: an OPTIONS request gets 200 with an empty body and
// the origin, vary, methods and headers fields, and |inner| does not run; any
// other request goes to |inner|, whose reply gets the origin and vary fields.
[[nodiscard]] http::Handler with_cors(CorsPolicy policy, http::Handler inner);

}  // namespace quellmar::server
