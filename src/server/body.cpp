/*
 * Turns a chat request into a parsed chat request or a plain-text refusal, checking its content
 * type first, then the outcome of reading its body, then its JSON. The content type is walked
 * through the media-type grammar by MediaTypeReader, and only after the whole value parses are the
 * type and subtype compared without regard to case. Each failure maps to a fixed status and a
 * fixed text prefix.
 */
#include "server/body.hpp"

#include <algorithm>
#include <utility>

#include "platform/json/error.hpp"

namespace quellmar::server {
namespace {

// Only A to Z are lowered; every other byte passes unchanged, so the result never depends on the
// locale.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Ranges of different lengths compare unequal before any byte is looked at.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // The size check keeps the substr start in range; for subtype "ld+json" and suffix "+json" it
  // compares from index 2.
  return text.size() >= suffix.size() &&
         equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

// A header value as the request framework hands it on: TAB and the bytes 32
// to 126 only.
bool is_visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// tchar of RFC 9110 section 5.6.2.
bool is_token_char(char c) {
  static constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         SYMBOLS.find(c) != std::string_view::npos;
}

bool is_ows(char c) {
  return c == ' ' || c == '\t';
}

// Reads over a media type (RFC 9110 sections 5.6 and 8.3.1) piece by piece.
class MediaTypeReader {
 public:
  explicit MediaTypeReader(std::string_view text) : text_(text) {}

  // The token at the reading position; empty when there is none.
  std::string_view token() {
    const auto start = at_;
    // The scan stops at the first byte outside tchar, such as '/', ';' or '=', so a position
    // already on such a byte yields an empty token.
    while (at_ < text_.size() && is_token_char(text_[at_])) {
      ++at_;
    }
    return text_.substr(start, at_ - start);
  }

  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  bool take(char c) {
    if (peek(c)) {
      ++at_;
      return true;
    }
    return false;
  }

  void skip_ows() {
    while (at_ < text_.size() && is_ows(text_[at_])) {
      ++at_;
    }
  }

  bool at_end() const { return at_ == text_.size(); }

  // parameters = *( OWS ";" OWS [ parameter ] ), parameter = token "=" ( token / quoted-string )
  bool parameters() {
    // Each pass reads one ';' and its parameter, and the loop ends true only at the end of the
    // text, so trailing OWS is accepted; "json ; charset=utf-8" reads ";", "charset", "=", "utf-8"
    // and then ends.
    for (;;) {
      skip_ows();
      if (at_end()) {
        return true;
      }
      if (!take(';')) {
        return false;
      }
      skip_ows();
      // A ';' with nothing after it, as in "application/json;" or ";;", is accepted as an empty
      // parameter.
      if (at_end() || peek(';')) {
        continue;  // an empty parameter
      }
      if (token().empty() || !take('=')) {
        return false;
      }
      // A value is a quoted-string when it starts with '"' and a token otherwise, so "charset="
      // with no value fails.
      if (peek('"') ? !quoted_string() : token().empty()) {
        return false;
      }
    }
  }

 private:
  // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
  bool quoted_string() {
    // Reached only after peek('"'), so this byte is the opening quote.
    ++at_;  // the opening quote
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') {
        return true;
      }
      // A backslash consumes the next byte whatever it is, so \" does not close the string; a
      // backslash as the last byte fails.
      if (c == '\\' && at_++ == text_.size()) {
        return false;
      }
    }
    // The text ended before a closing quote.
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ows(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string with_prefix(std::string_view prefix, std::string_view text) {
  std::string body;
  body.reserve(prefix.size() + text.size());
  body.append(prefix).append(text);
  return body;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!is_visible_text(value)) {
    return false;
  }
  // Leading OWS must be trimmed here because the reader expects the type token first.
  MediaTypeReader reader(trim_ows(value));
  const auto type = reader.token();
  if (type.empty() || !reader.take('/')) {
    return false;
  }
  const auto subtype = reader.token();
  if (subtype.empty() || !reader.parameters()) {
    return false;
  }
  // "application/ld+json; charset=utf-8" passes; "text/json" fails on its type.
  return equals_ignoring_case(type, "application") &&
         (equals_ignoring_case(subtype, "json") || ends_with_ignoring_case(subtype, "+json"));
}

std::expected<chat::ChatCompletionRequest, http::Response> extract_chat_request(
    const http::Request& request) {
  const auto content_type = request.headers.find("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    // No header and a non-JSON header give the same 415.
    return std::unexpected(plain_text_response(415, std::string(UNSUPPORTED_MEDIA_TYPE_TEXT)));
  }
  if (!request.body) {
    const http::BodyError& error = request.body.error();
    // Only a too-long body gives 413; any other read failure gives 400 with the server's reason.
    return std::unexpected(
        plain_text_response(error.kind == http::BodyError::Kind::TooLong ? 413 : 400,
                            with_prefix(BODY_READ_FAILED_PREFIX, error.reason)));
  }
  // The server reads at most its own limit; this holds the route to its limit
  // whatever the server was built with.
  if (request.body->size() > REQUEST_BODY_LIMIT) {
    // The reason comes from too_long(), so this refusal reads the same as the server's own.
    return std::unexpected(plain_text_response(
        413, with_prefix(BODY_READ_FAILED_PREFIX, http::BodyError::too_long().reason)));
  }
  auto chat_request = chat::ChatCompletionRequest::from_json(*request.body);
  if (!chat_request) {
    const json::Error& error = chat_request.error();
    // Only the Syntax kind gives 400; any other JSON error kind gives 422.
    const bool syntax = error.kind() == json::ErrorKind::Syntax;
    return std::unexpected(plain_text_response(
        syntax ? 400 : 422,
        with_prefix(syntax ? JSON_SYNTAX_ERROR_PREFIX : JSON_DATA_ERROR_PREFIX, error.message())));
  }
  return std::move(*chat_request);
}

http::Response plain_text_response(std::uint16_t status, std::string body) {
  return http::Response{
      .status = status,
      .headers = {{"content-type", "text/plain; charset=utf-8"}},
      .body = std::move(body),
  };
}

}  // namespace quellmar::server
