// The body refusals of the chat route. Before the chat handler runs, the
// request is checked in this order: its content type, the outcome of reading
// its body, its JSON; each refusal is a plain-text reply and the handler does
// not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "chat/types.hpp"
#include "platform/http/server/message.hpp"

namespace quellmar::server {

// The most request body bytes the server reads (2 MiB); the server is built
// with it as its body limit, and a longer body is refused with 413.
inline constexpr std::size_t REQUEST_BODY_LIMIT = 2'097'152;

inline constexpr std::string_view UNSUPPORTED_MEDIA_TYPE_TEXT =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view BODY_READ_FAILED_PREFIX = "Failed to buffer the request body: ";
inline constexpr std::string_view JSON_SYNTAX_ERROR_PREFIX =
    "Failed to parse the request body as JSON: ";
inline constexpr std::string_view JSON_DATA_ERROR_PREFIX =
    "Failed to deserialize the JSON body into the target type: ";

// Whether a "content-type" value announces JSON: only TAB and the bytes 32 to
// 126, and a media type (RFC 9110 section 8.3.1) application/json or
// application/<subtype>+json, compared without regard to case, with any
// well-formed parameters.
[[nodiscard]] bool is_json_content_type(std::string_view value);

// The chat request that the body holds, or the refusal to send instead:
//   415 no "content-type", or one that is not JSON (is_json_content_type)
//   413 a body longer than the server's limit
//   400 a body that could not be received, with the server's reason
//   400 JSON of the syntax kind, 422 of the data kind, with the error's text
[[nodiscard]] std::expected<chat::ChatCompletionRequest, http::Response> extract_chat_request(
    const http::Request& request);

// A reply with "content-type" "text/plain; charset=utf-8".
[[nodiscard]] http::Response plain_text_response(std::uint16_t status, std::string body);

}  // namespace quellmar::server
