/*
 * Tests find_route, make_router and the router wrapped by with_cors. RecordingRoutes supplies
 * route handlers that note under a mutex which of them ran. The chat handler also keeps its
 * headers and model so a test can see what extraction passed on. Routes match on the exact path
 * whatever the method, and unknown paths get an empty 404 with no headers. Chat bodies are
 * extracted before the handler, so refusals never reach it. Behind CORS, a 404 gains the CORS
 * headers and a preflight is answered without any route.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/body.hpp"
#include "server/cors.hpp"
#include "server_fixture.hpp"

namespace quellmar::server {
namespace {

using fixture::body_of;
using fixture::HeaderList;
using fixture::headers_of;
using fixture::run;

// Route handlers that note which of them ran and what the chat one was given.
class RecordingRoutes {
 public:
  // The handlers capture this, so a RecordingRoutes must outlive any router built from them.
  RouteHandlers handlers() {
    return RouteHandlers{
        .chat_completions = [this](http::Headers headers, chat::ChatCompletionRequest request)
            -> asio::awaitable<http::Response> {
          const std::scoped_lock lock(mutex_);
          ran_.push_back("chat");
          chat_headers_ = std::move(headers);
          chat_model_ = request.model;
          co_return reply("chat");
        },
        .models = [this]() -> asio::awaitable<http::Response> { co_return note("models"); },
        .health = [this]() -> asio::awaitable<http::Response> { co_return note("health"); },
        .stats = [this]() -> asio::awaitable<http::Response> { co_return note("stats"); },
    };
  }

  std::vector<std::string> take_ran() {
    const std::scoped_lock lock(mutex_);
    // exchange hands back the runs and leaves an empty list, so each check sees only the runs
    // since the previous take.
    return std::exchange(ran_, {});
  }
  http::Headers chat_headers() const { return chat_headers_; }
  std::string chat_model() const { return chat_model_; }

 private:
  static http::Response reply(const std::string& route) {
    return http::Response{.status = 200, .headers = {{"x-route", route}}, .body = route};
  }

  http::Response note(const std::string& route) {
    const std::scoped_lock lock(mutex_);
    ran_.push_back(route);
    return reply(route);
  }

  std::mutex mutex_;
  std::vector<std::string> ran_;
  http::Headers chat_headers_;
  std::string chat_model_;
};

// A string body stands for a body read in full; callers replace it with an error to stand for a
// failed read.
http::Request request(std::string method, std::string path, std::string body = {},
                      http::Headers headers = {}) {
  return {.method = std::move(method),
          .path = std::move(path),
          .query = "",
          .headers = std::move(headers),
          .body = std::move(body)};
}

TEST(Router, MatchesPathsExactly) {
  struct Case {
    std::string path;
    std::optional<Route> route;
  };
  // Matching is exact: no letter-case folding, no trailing or doubled slash tolerated and no
  // percent decoding.
  const std::vector<Case> cases = {
      {"/v1/chat/completions", Route::ChatCompletions},
      {"/v1/models", Route::Models},
      {"/health", Route::Health},
      {"/stats", Route::Stats},
      {"/health/", std::nullopt},
      {"/Health", std::nullopt},
      {"/HEALTH", std::nullopt},
      {"health", std::nullopt},
      {"//health", std::nullopt},
      {"/%68ealth", std::nullopt},
      {"/v1/chat/completions/", std::nullopt},
      {"/v1/chat", std::nullopt},
      {"/v1//models", std::nullopt},
      {"/stats?x=1", std::nullopt},  // the query is split off before routing
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(find_route(c.path), c.route);
  }
}

TEST(Router, EveryMethodReachesTheRouteOfItsPath) {
  RecordingRoutes routes;
  const auto router = make_router(routes.handlers());
  struct Case {
    std::string method;
    std::string path;
    std::string route;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", "health"},    {"DELETE", "/health", "health"},
      {"POST", "/health", "health"},   {"PUT", "/v1/models", "models"},
      {"GET", "/v1/models", "models"}, {"PATCH", "/stats", "stats"},
      {"OPTIONS", "/stats", "stats"},  {"BREW", "/health", "health"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto in = request(c.method, c.path, "not read by this route");
    // The body and query are set only to show that non-chat routes run regardless of them.
    in.query = "verbose=1";
    const auto reply = run(router(std::move(in)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body_of(reply), c.route);
    EXPECT_EQ(routes.take_ran(), std::vector<std::string>{c.route});
  }
}

TEST(Router, OtherPathsGetAnEmpty404WithoutAnyHandler) {
  RecordingRoutes routes;
  const auto router = make_router(routes.handlers());

  for (const std::string path : {"/health/", "/Health", "/v1/chat/completions/", "/", "/missing"}) {
    SCOPED_TRACE(path);
    const auto reply = run(router(request("GET", path)));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(body_of(reply), "");
    EXPECT_TRUE(reply.headers.empty());
  }
  EXPECT_TRUE(routes.take_ran().empty());
}

TEST(Router, ChatRouteGetsTheHeadersAndTheReadRequest) {
  RecordingRoutes routes;
  const auto router = make_router(routes.handlers());
  http::Headers headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};

  const auto reply = run(router(
      request("POST", "/v1/chat/completions", R"({"model":"gpt-x","messages":[]})", headers)));

  EXPECT_EQ(body_of(reply), "chat");
  EXPECT_EQ(routes.take_ran(), std::vector<std::string>{"chat"});
  // The chat handler gets the headers exactly as sent, original name case included.
  EXPECT_EQ(routes.chat_headers(), headers);
  EXPECT_EQ(routes.chat_model(), "gpt-x");
}

TEST(Router, RefusedChatBodyNeverReachesTheHandler) {
  RecordingRoutes routes;
  const auto router = make_router(routes.handlers());
  struct Case {
    std::string name;
    http::Request request;
    std::uint16_t status;
  };
  std::vector<Case> cases;
  // The chat route takes any method, so a GET without a content type reaches extraction and gets
  // its 415.
  cases.push_back({"GET without a body", request("GET", "/v1/chat/completions"), 415});
  // With the JSON content type a GET passes that check and the empty body fails as JSON syntax,
  // 400.
  cases.push_back(
      {"GET with an empty JSON body",
       request("GET", "/v1/chat/completions", "", {{"content-type", "application/json"}}), 400});
  // A model given as a number parses as JSON but does not fit the record, giving 422.
  cases.push_back({"wrong record",
                   request("POST", "/v1/chat/completions", R"({"model":1,"messages":[]})",
                           {{"content-type", "application/json"}}),
                   422});
  auto too_long =
      request("POST", "/v1/chat/completions", "", {{"content-type", "application/json"}});
  // Replacing the body with too_long stands for a read that overran, giving 413 before any
  // parsing.
  too_long.body = std::unexpected(http::BodyError::too_long());
  cases.push_back({"too long", std::move(too_long), 413});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = run(router(std::move(c.request)));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.find("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(routes.take_ran().empty());
}

TEST(RouterBehindCors, NotFoundCarriesTheCorsHeaders) {
  RecordingRoutes routes;
  const auto handler = with_cors(cors_layer(), make_router(routes.handlers()));

  const auto missing = run(handler(request("GET", "/health/")));
  // A preflight on the chat path is answered by the CORS layer, so no route runs for it either.
  const auto preflight = run(handler(request("OPTIONS", "/v1/chat/completions")));

  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing), "");
  EXPECT_EQ(
      headers_of(missing),
      (HeaderList{
          {"access-control-allow-origin", "*"},
          {"vary", "origin, access-control-request-method, access-control-request-headers"}}));
  EXPECT_EQ(preflight.status, 200);
  EXPECT_TRUE(routes.take_ran().empty());
}

}  // namespace
}  // namespace quellmar::server
