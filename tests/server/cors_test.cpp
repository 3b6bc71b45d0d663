/*
 * Tests with_cors wrapping a handler with the cors_layer policy. Inner counts calls and answers
 * 201 with its own content type, so a test can tell the wrapper's reply from the handler's.
 * OPTIONS requests on any path get a 200 preflight with an empty body and four CORS headers, and
 * never reach the handler. Other methods pass through and get allow-origin and vary appended after
 * the handler's own headers.
 */
#include "server/cors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "server_fixture.hpp"

namespace quellmar::server {
namespace {

using fixture::body_of;
using fixture::HeaderList;
using fixture::headers_of;
using fixture::run;

// The same vary value is expected on preflight replies, on passed-through replies and in the
// policy.
const std::string VARY = "origin, access-control-request-method, access-control-request-headers";

// An inner handler that counts its calls and answers with a header of its own.
struct Inner {
  // The lambda from handler() captures this, so an Inner must outlive the handler built from it.
  std::atomic<int> calls = 0;

  http::Handler handler() {
    return [this](http::Request request) -> asio::awaitable<http::Response> {
      ++calls;
      co_return http::Response{.status = 201,
                               .headers = {{"content-type", "application/json"}},
                               .body = "{\"path\":\"" + request.path + "\"}"};
    };
  }
};

// Every request carries Origin and Access-Control-Request-Method, so only the method decides
// whether it is treated as a preflight.
http::Request request(std::string method, std::string path) {
  return {.method = std::move(method),
          .path = std::move(path),
          .query = "",
          .headers = {{"Origin", "http://example.test"}, {"Access-Control-Request-Method", "POST"}},
          .body = std::string()};
}

TEST(Cors, PreflightIsAnsweredForAnyPathWithoutTheHandler) {
  Inner inner;
  const auto handler = with_cors(cors_layer(), inner.handler());

  // Even "*" and an empty path get the preflight, so the path plays no part in it.
  for (const std::string path : {"/v1/chat/completions", "/health", "/nowhere", "*", ""}) {
    SCOPED_TRACE(path);
    const auto reply = run(handler(request("OPTIONS", path)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body_of(reply), "");
    EXPECT_EQ(headers_of(reply), (HeaderList{{"access-control-allow-origin", "*"},
                                             {"vary", VARY},
                                             {"access-control-allow-methods", "GET,POST,OPTIONS"},
                                             {"access-control-allow-headers", "*"}}));
  }
  EXPECT_EQ(inner.calls, 0);
}

TEST(Cors, OtherRequestsGetTheOriginAndVaryAfterTheirOwnHeaders) {
  Inner inner;
  const auto handler = with_cors(cors_layer(), inner.handler());

  // Methods are case-sensitive: "options" is not a preflight.
  for (const std::string method : {"GET", "POST", "DELETE", "HEAD", "options"}) {
    SCOPED_TRACE(method);
    const auto reply = run(handler(request(method, "/health")));
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(body_of(reply), "{\"path\":\"/health\"}");
    EXPECT_EQ(headers_of(reply), (HeaderList{{"content-type", "application/json"},
                                             {"access-control-allow-origin", "*"},
                                             {"vary", VARY}}));
  }
  // Five methods, five calls: each non-preflight reaches the handler exactly once, lowercase
  // options included.
  EXPECT_EQ(inner.calls, 5);
}

TEST(Cors, PolicyAllowsAnyOriginAndHeaderAndThreeMethods) {
  const auto policy = cors_layer();
  EXPECT_EQ(policy.allow_origin, "*");
  EXPECT_EQ(policy.allow_methods, "GET,POST,OPTIONS");
  EXPECT_EQ(policy.allow_headers, "*");
  EXPECT_EQ(policy.vary, VARY);
}

}  // namespace
}  // namespace quellmar::server
