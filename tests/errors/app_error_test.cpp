/*
 * Tests AppError, which either wraps a configuration, HTTP client, JSON or I/O error or carries a
 * message of its own, and turns into an HTTP error response. Each variant's kind position indexes
 * the APP_ERROR_STATUS and APP_ERROR_CODES tables. display() is a per-variant prefix followed by
 * the held text or error, and debug() nests the held error's debug form. source() exposes a
 * wrapped error only. into_response() consumes the error and builds a JSON body from the code and
 * the display message.
 */
#include "errors/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quellmar {
namespace {

// One value of every variant, built through its own constructor, answers
// with the status and code written out here: the tables are indexed by the
// variant's position, so a variant moved in the declaration, or a table
// entry out of place, shows as a wrong status or code in the reply.
TEST(AppError, StatusAndCodeTablesFollowTheVariantOrder) {
  struct Case {
    AppError error;
    std::size_t position;  // in the declaration
    std::uint16_t status;
    std::string_view code;
  };
  const Case cases[] = {
      {ConfigError::validation("v"), 0, 500, "CONFIG_ERROR"},
      {http::ClientError(http::ClientErrorKind::Connect, "c"), 1, 502, "HTTP_ERROR"},
      {json::Error(json::ErrorKind::Syntax, "s", 1, 1), 2, 400, "JSON_ERROR"},
      {AppError::llm("l"), 3, 502, "LLM_ERROR"},
      {AppError::intent("i"), 4, 500, "INTENT_ERROR"},
      {AppError::image("i"), 5, 422, "IMAGE_ERROR"},
      {IoError(std::error_code(EIO, std::system_category())), 6, 500, "IO_ERROR"},
      {AppError::timeout("t"), 7, 504, "TIMEOUT_ERROR"},
      {AppError::invalid_request("r"), 8, 400, "INVALID_REQUEST"},
      {AppError::upstream("u"), 9, 502, "UPSTREAM_ERROR"},
      {AppError::routing("r"), 10, 500, "ROUTING_ERROR"},
      {AppError::tool_execution("t"), 11, 500, "TOOL_EXECUTION_ERROR"},
  };
  // One row per variant: a variant added without a row here fails this count before any table
  // lookup.
  ASSERT_EQ(std::size(cases), AppError::KIND_COUNT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), c.position);
    EXPECT_EQ(APP_ERROR_STATUS[c.position], c.status);
    EXPECT_EQ(APP_ERROR_CODES[c.position], c.code);
    // into_response takes the error as an rvalue, so it is given a copy, and the display text is
    // read before the move.
    AppError error = c.error;
    const std::string display = error.display();
    const ErrorResponse response = std::move(error).into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    // The doubled braces are fmt escapes for literal braces. The messages here need no JSON
    // escaping, so plain substitution gives the exact body.
    EXPECT_EQ(response.body,
              fmt::format(R"({{"error":{{"code":"{}","message":"{}"}}}})", c.code, display));
  }
}

TEST(AppError, EachVariantShowsItsPrefixStatusAndCode) {
  struct Case {
    AppError error;
    AppError::Kind kind;
    std::string_view name;
    std::string display;
    std::uint16_t status;
    std::string_view code;
  };
  const Case cases[] = {
      {ConfigError::validation("Invalid bind address: invalid socket address syntax"),
       AppError::Kind::Config, "Config",
       "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
       "address syntax",
       500, "CONFIG_ERROR"},
      {http::ClientError(http::ClientErrorKind::Connect, "error sending request: refused"),
       AppError::Kind::Http, "Http", "HTTP request error: error sending request: refused", 502,
       "HTTP_ERROR"},
      {json::Error(json::ErrorKind::Syntax, "expected value", 1, 1), AppError::Kind::Json, "Json",
       "JSON error: expected value at line 1 column 1", 400, "JSON_ERROR"},
      {AppError::llm("Request failed with status 503: busy"), AppError::Kind::Llm, "Llm",
       "LLM inference error: Request failed with status 503: busy", 502, "LLM_ERROR"},
      {AppError::intent("Failed to parse intent classification: x"), AppError::Kind::Intent,
       "Intent", "Intent classification error: Failed to parse intent classification: x", 500,
       "INTENT_ERROR"},
      {AppError::image("too big"), AppError::Kind::Image, "Image",
       "Image processing error: too big", 422, "IMAGE_ERROR"},
      {IoError(std::error_code(EADDRINUSE, std::system_category())), AppError::Kind::Io, "Io",
       "IO error: Address already in use (os error 98)", 500, "IO_ERROR"},
      {AppError::timeout("LLM request timed out after 30s"), AppError::Kind::Timeout, "Timeout",
       "Timeout error: LLM request timed out after 30s", 504, "TIMEOUT_ERROR"},
      {AppError::invalid_request("no messages"), AppError::Kind::InvalidRequest, "InvalidRequest",
       "Invalid request: no messages", 400, "INVALID_REQUEST"},
      {AppError::upstream("Failed to call upstream: connection refused"), AppError::Kind::Upstream,
       "Upstream", "Upstream error: Failed to call upstream: connection refused", 502,
       "UPSTREAM_ERROR"},
      {AppError::routing("no route"), AppError::Kind::Routing, "Routing", "Routing error: no route",
       500, "ROUTING_ERROR"},
      {AppError::tool_execution("denied"), AppError::Kind::ToolExecution, "ToolExecution",
       "Tool execution error: denied", 500, "TOOL_EXECUTION_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.name(), c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

// Debug wraps the held error's debug form in the variant name, and string contents are escaped as
// literals, so the quotes and the line feed show as \" and \n.
TEST(AppError, DebugFormNestsTheHeldError) {
  struct Case {
    AppError error;
    std::string debug;
  };
  const Case cases[] = {
      {ConfigError::validation("Invalid bind address: invalid socket address syntax"),
       R"(Config(Validation("Invalid bind address: invalid socket address syntax")))"},
      {ConfigError::parse(yaml::Error("duplicate field `bind`")),
       R"(Config(Parse(Error("duplicate field `bind`"))))"},
      {AppError::upstream("Failed to read upstream response: \"eof\"\n"),
       R"(Upstream("Failed to read upstream response: \"eof\"\n"))"},
      {IoError(std::error_code(EADDRINUSE, std::system_category())),
       R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// source() reaches the very error the accessor returns: get<T> yields a pointer, and its equality
// with the accessor's pointer shows one stored object. A type that does not match gives null.
TEST(AppError, CauseIsTheHeldErrorItselfOrNone) {
  const AppError io = IoError(std::error_code(EADDRINUSE, std::system_category()));
  ASSERT_TRUE(io.source().has_value());
  EXPECT_EQ(io.source()->get<IoError>(), io.io_error());
  EXPECT_EQ(io.source()->display(), "Address already in use (os error 98)");

  // The ConfigError itself, not that error's own cause.
  const AppError config = ConfigError::parse(yaml::Error("bad"));
  ASSERT_TRUE(config.source().has_value());
  EXPECT_EQ(config.source()->get<ConfigError>(), config.config_error());
  EXPECT_EQ(config.source()->get<yaml::Error>(), nullptr);
  EXPECT_EQ(config.source()->debug(), R"(Parse(Error("bad")))");

  const AppError http = http::ClientError(http::ClientErrorKind::Timeout, "timed out");
  ASSERT_TRUE(http.source().has_value());
  EXPECT_EQ(http.source()->get<http::ClientError>(), http.http_error());

  const AppError json = json::Error(json::ErrorKind::Data, "bad", 1, 2);
  ASSERT_TRUE(json.source().has_value());
  EXPECT_EQ(json.source()->get<json::Error>(), json.json_error());

  // Variants that carry only a message have no cause.
  EXPECT_FALSE(AppError::upstream("Failed to call upstream: x").source().has_value());
  EXPECT_FALSE(AppError::timeout("t").source().has_value());
}

// The body is compact JSON with no spaces, and the status comes from the variant's table entry.
TEST(AppError, ResponseCarriesStatusJsonTypeAndCompactBody) {
  const ErrorResponse response =
      AppError::upstream("Failed to call upstream: connection refused").into_response();
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_EQ(response.body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call )"
            R"(upstream: connection refused"}})");
}

TEST(AppError, ResponseBodyEscapesQuotesLineFeedsAndControls) {
  struct Case {
    std::string text;
    std::string message_json;
  };
  const Case cases[] = {
      {"say \"no\"\nnow", R"("Invalid request: say \"no\"\nnow")"},
      {"back\\slash\ttab\x01", R"("Invalid request: back\\slash\ttab\u0001")"},
      {"caf\xc3\xa9 / ok", "\"Invalid request: caf\xc3\xa9 / ok\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_json);
    EXPECT_EQ(AppError::invalid_request(c.text).into_response().body,
              R"({"error":{"code":"INVALID_REQUEST","message":)" + c.message_json + "}}");
  }
}

}  // namespace
}  // namespace quellmar
