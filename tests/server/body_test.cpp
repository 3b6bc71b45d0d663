/*
 * Tests the JSON content-type check and extract_chat_request, which turns an HTTP request into a
 * chat request or a plain-text refusal. The content-type tests expect application/json or any
 * +json suffix to be accepted, ignoring letter case, with well-formed parameters. They expect
 * other types, broken parameters, lists and control or high bytes to be refused. The extraction
 * tests build POSTs to the chat path through chat_post and fix an order of checks. Content type
 * comes first, then length, then a failed read, then JSON syntax (400), then a record mismatch
 * (422).
 */
#include "server/body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server_fixture.hpp"

namespace quellmar::server {
namespace {

using fixture::body_of;

TEST(JsonContentType, AcceptsJsonAndJsonSuffixesWithParameters) {
  // Parameters may be spaced, tab-separated, quoted with escaped quotes inside, or absent after a
  // bare semicolon; type and suffix match ignoring letter case.
  const std::vector<std::string> accepted = {
      "application/json",
      "application/json; charset=utf-8",
      "application/json;charset=UTF-8",
      "application/json ; charset=utf-8",
      "application/json;\tcharset=utf-8",
      "application/json; charset=\"utf-8\"",
      "application/json; a=1; b=\"two; \\\"three\\\"\"",
      "application/json;",
      "Application/JSON",
      "application/vnd.api+json",
      "application/problem+JSON; charset=utf-8",
  };
  for (const auto& value : accepted) {
    SCOPED_TRACE(value);
    EXPECT_TRUE(is_json_content_type(value));
  }
}

TEST(JsonContentType, RefusesOtherTypesAndMalformedValues) {
  // Refusals cover a space inside the type, a parameter lacking '=' or a value, an unclosed quote,
  // a comma-joined list, and DEL, control, NUL or bytes of 0x80 and above anywhere; the explicit
  // length 17 keeps the trailing NUL that a plain literal would drop.
  const std::vector<std::string> refused = {
      "",
      "text/plain",
      "text/json",
      "text/plain+json",
      "application/jsonx",
      "application/x-json",
      "application/json+xml",
      "application/xml",
      "application",
      "application/",
      "/json",
      "json",
      "application /json",
      "application/ json",
      "application/json charset=utf-8",
      "application/json; charset",
      "application/json; charset=",
      "application/json; charset=\"utf-8",
      "application/json, text/plain",
      std::string("application/json\x7f"),
      std::string("application/json; charset=utf-8\x01"),
      std::string("application/json\0", 17),
      "application/json; name=\xc3\xa9",
  };
  for (const auto& value : refused) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(is_json_content_type(value));
  }
}

// A nullopt content type adds no header at all; body is either the text as read or a BodyError
// standing for a read that failed or overran.
http::Request chat_post(std::optional<std::string> content_type,
                        std::expected<std::string, http::BodyError> body) {
  http::Request request{.method = "POST",
                        .path = "/v1/chat/completions",
                        .query = "",
                        .headers = {},
                        .body = std::move(body)};
  if (content_type) {
    request.headers.add("Content-Type", *content_type);
  }
  return request;
}

// Smallest body the tests accept: the required model and an empty message list.
const std::string VALID = R"({"model":"m","messages":[]})";

// A valid request padded by a key the request does not have to exactly |size| bytes.
std::string valid_request_of_size(std::size_t size) {
  const std::string head = R"({"model":"m","messages":[],"padding":")";
  const std::string tail = "\"}";
  // For a size of 100, head takes 38 bytes and tail 2, leaving 60 'x' bytes, so the result has
  // exactly the requested length and still parses.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(ChatRequestExtraction, RefusesWithStatusAndExactText) {
  const std::string json = "application/json";
  const http::BodyError too_long = http::BodyError::too_long();
  const http::BodyError failed{http::BodyError::Kind::Failed, "bad chunk"};
  struct Case {
    std::string name;
    std::optional<std::string> content_type;
    std::expected<std::string, http::BodyError> body;
    std::uint16_t status;
    std::string text;
  };
  // "content type before length" shows a wrong content type wins over an overlong body; "read
  // whole yet above the limit" shows the limit is checked again on a body that arrived complete.
  const std::vector<Case> cases = {
      {"no content type", std::nullopt, VALID, 415,
       "Expected request with `Content-Type: application/json`"},
      {"plain text", "text/plain", VALID, 415,
       "Expected request with `Content-Type: application/json`"},
      {"control byte in the content type", std::string("application/json\x1f"), VALID, 415,
       "Expected request with `Content-Type: application/json`"},
      {"content type before length", "text/plain", std::unexpected(too_long), 415,
       "Expected request with `Content-Type: application/json`"},
      {"too long", json, std::unexpected(too_long), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"read whole yet above the limit", json, valid_request_of_size(REQUEST_BODY_LIMIT + 1), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"not received", json, std::unexpected(failed), 400,
       "Failed to buffer the request body: bad chunk"},
      {"empty body", json, std::string(), 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"unfinished object", json, std::string("{"), 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"missing field", json, std::string(R"({"messages":[]})"), 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line "
       "1 column 15"},
      {"failing value with its path", json,
       std::string(R"({"model":"m","messages":[{"role":"User","content":"x"}]})"), 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: unknown "
       "variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column "
       "39"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_chat_request(chat_post(c.content_type, c.body));
    ASSERT_FALSE(extracted.has_value());
    const http::Response& refusal = extracted.error();
    EXPECT_EQ(refusal.status, c.status);
    // Every refusal carries this plain-text header, whatever its status.
    EXPECT_EQ(refusal.headers.find("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(body_of(refusal), c.text);
  }
}

// The kind of the JSON error, not the look of the body, chooses 400 or 422.
TEST(ChatRequestExtraction, SyntaxKindErrorsOfTheRecordRulesAre400) {
  // A role of the wrong JSON type and an array one element longer than the positional form allows
  // both count as syntax errors, unlike the unknown role variant above that gave 422.
  const std::vector<std::string> bodies = {
      R"({"model":"m","messages":[{"role":1,"content":"x"}]})",         // a role of no form
      R"(["m",[],null,null,null,null,null,null,null,"one too many"])",  // a positional form too
                                                                        // long
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const auto extracted = extract_chat_request(chat_post("application/json", body));
    ASSERT_FALSE(extracted.has_value());
    EXPECT_EQ(extracted.error().status, 400);
    EXPECT_TRUE(body_of(extracted.error()).starts_with(JSON_SYNTAX_ERROR_PREFIX));
  }
}

TEST(ChatRequestExtraction, AcceptsJsonBodiesUpToTheLimit) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
  };
  // Text after the first complete object is ignored, and a body of exactly REQUEST_BODY_LIMIT
  // bytes passes where one byte more gave 413.
  const std::vector<Case> cases = {
      {"plain", "application/json", VALID},
      {"charset", "application/json; charset=utf-8", VALID},
      {"json suffix", "application/vnd.api+json", VALID},
      {"text after the request", "application/json", VALID + " and then {not json"},
      {"exactly the limit", "application/json", valid_request_of_size(REQUEST_BODY_LIMIT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extracted = extract_chat_request(chat_post(c.content_type, c.body));
    // On an unexpected refusal its text is printed to explain the failure.
    ASSERT_TRUE(extracted.has_value()) << body_of(extracted.error());
    EXPECT_EQ(extracted->model, "m");
    EXPECT_TRUE(extracted->messages.empty());
  }
}

TEST(ChatRequestExtraction, TakesTheFirstContentTypeField) {
  auto request = chat_post("text/plain", VALID);
  // The first field, text/plain, decides, so this later JSON field with a lowercase name is never
  // looked at and the answer is 415.
  request.headers.add("content-type", "application/json");

  const auto extracted = extract_chat_request(request);

  ASSERT_FALSE(extracted.has_value());
  EXPECT_EQ(extracted.error().status, 415);
}

}  // namespace
}  // namespace quellmar::server
