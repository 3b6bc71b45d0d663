/*
 * Wraps a handler in a CORS layer that answers OPTIONS requests itself and adds the origin and
 * vary headers to every other reply. The policy and the inner handler are stored once in a shared
 * layer that each call's coroutine holds.
 */
#include "server/cors.hpp"

#include <memory>
#include <string>
#include <utility>

namespace quellmar::server {
namespace {

// Shared as const by every call, so each coroutine keeps it alive across its co_await.
struct CorsLayer {
  CorsPolicy policy;
  http::Handler inner;
};

// Any OPTIONS request counts as a preflight, with or without the
// Access-Control-Request-Method header that browsers send with one.
http::Response preflight(const CorsPolicy& policy) {
  // The views are copied into strings, so the policy's text must outlive the layer, as the
  // literals of cors_layer do.
  return http::Response{
      .status = 200,
      .headers = {{"access-control-allow-origin", std::string(policy.allow_origin)},
                  {"vary", std::string(policy.vary)},
                  {"access-control-allow-methods", std::string(policy.allow_methods)},
                  {"access-control-allow-headers", std::string(policy.allow_headers)}},
      .body = std::string(),
  };
}

asio::awaitable<http::Response> serve(std::shared_ptr<const CorsLayer> layer,
                                      http::Request request) {
  // The method is compared exactly, with case, so only "OPTIONS" is taken as a preflight.
  if (request.method == "OPTIONS") {
    co_return preflight(layer->policy);
  }
  http::Response response = co_await layer->inner(std::move(request));
  response.headers.add("access-control-allow-origin", std::string(layer->policy.allow_origin));
  response.headers.add("vary", std::string(layer->policy.vary));
  co_return response;
}

}  // namespace

CorsPolicy cors_layer() {
  return CorsPolicy{
      .allow_origin = "*",
      .allow_methods = "GET,POST,OPTIONS",
      .allow_headers = "*",
      .vary = "origin, access-control-request-method, access-control-request-headers",
  };
}

http::Handler with_cors(CorsPolicy policy, http::Handler inner) {
  auto layer = std::make_shared<const CorsLayer>(CorsLayer{policy, std::move(inner)});
  // The lambda copies the shared pointer, so copies of the handler share one layer.
  return [layer](http::Request request) { return serve(layer, std::move(request)); };
}

}  // namespace quellmar::server
