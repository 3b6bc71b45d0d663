// Fuzzes the chat route's check of a request's media type. The input, after
// its first byte, is a "content-type" value. Whole, the verdict must not
// depend on letter case or on blanks around the value, an accepted value must
// name application/json or an application/...+json type, and it stays
// accepted with one more parameter. In pieces, sent in a request over an
// HTTP/1.1 connection, the route must come to the same verdict: 415 for a
// value it refuses, whatever the body; for one it accepts, what the body
// earns; a value with a control byte must not reach it.
//
// The first byte's low six bits set how many bytes the connection reads at a
// time (0: all), its high two bits the body: a chat request, broken JSON, JSON
// that is no chat request, or one longer than the body limit.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http1_exchange.hpp"
#include "http1_replies.hpp"
#include "server/body.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quellmar::http;
using quellmar::fuzz::check;
using quellmar::server::is_json_content_type;

struct BodyKind {
  std::string_view body;
  std::uint16_t status;  // the route's answer once the content type is accepted
};
// Over the connection, whose body limit is below the last body's size.
constexpr std::size_t BODY_LIMIT = 64;
constexpr std::array<BodyKind, 4> BODIES = {{
    {R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", 200},
    {R"({"model":"m",)", 400},
    {R"({"model":1,"messages":[]})", 422},
    {R"({"model":"m","messages":[{"role":"user","content":"a longer question than fits"}]})", 413},
}};

std::string with_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && with_case(text.substr(0, prefix.size()), false) == prefix;
}

// The route's answer: the refusal it sends, or 200 once it has read the request.
asio::awaitable<http::Response> route(http::Request request) {
  auto chat = quellmar::server::extract_chat_request(request);
  if (!chat) {
    co_return std::move(chat.error());
  }
  co_return http::Response{.status = 200, .body = std::string("read")};
}

const std::shared_ptr<const http::detail::ConnectionContext>& context() {
  static const auto shared = std::make_shared<const http::detail::ConnectionContext>(
      http::detail::ConnectionContext{.handler = route,
                                      .limits = http::ServerLimits{.body_limit = BODY_LIMIT},
                                      .budget = std::make_shared<http::RequestBudget>(
                                          http::ServerLimits{}.request_body_budget)});
  return shared;
}

void check_whole(std::string_view value, bool accepted) {
  check(is_json_content_type(with_case(value, true)) == accepted,
        "the verdict depends on letter case (upper)");
  check(is_json_content_type(with_case(value, false)) == accepted,
        "the verdict depends on letter case (lower)");
  check(is_json_content_type(" \t" + std::string(value) + "\t ") == accepted,
        "the verdict depends on blanks around the value");
  if (!accepted) {
    return;
  }
  check(std::ranges::all_of(value,
                            [](char c) {
                              const auto byte = static_cast<unsigned char>(c);
                              return byte == '\t' || (byte >= 32 && byte <= 126);
                            }),
        "a value with a control or non-ASCII byte is accepted");
  const auto type = trimmed(value);
  check(starts_with_ignoring_case(type, "application/"), "an accepted type is not application/");
  const auto subtype = with_case(type.substr(0, type.find_first_of("; \t")), false);
  check(subtype.ends_with("/json") || subtype.ends_with("+json"),
        "an accepted subtype is neither json nor ...+json");
  check(is_json_content_type(std::string(value) + ";charset=\"utf-8\""),
        "an accepted value is refused with one more parameter");
  check(is_json_content_type(std::string(value) + " ; q=1;"),
        "an accepted value is refused with one more parameter and an empty one");
}

void check_in_pieces(std::string_view value, bool accepted, std::size_t read_size,
                     const BodyKind& kind) {
  // A line break would end the field or fold it into a new one.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return;
  }
  std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: h\r\nContent-Type: ";
  request.append(value).append("\r\nContent-Length: ");
  request.append(std::to_string(kind.body.size())).append("\r\n\r\n").append(kind.body);
  const auto output = quellmar::fuzz::exchange_http1(std::move(request), read_size, context());

  quellmar::fuzz::ReplyReader reader(output);
  const auto reply = reader.next(false);
  check(reply && reply->complete, "the request got no whole reply");
  // Control bytes other than TAB are no part of a field value: the server
  // refuses the request before the route sees it.
  const bool has_control = std::ranges::any_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
  if (has_control) {
    check(reply->status == 400, "a value with a control byte reached the route");
    return;
  }
  check(reply->status == (accepted ? kind.status : 415), "the route's verdict differs in pieces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) {
    return 0;
  }
  const std::size_t read_size =
      (data[0] & 63) == 0 ? std::numeric_limits<std::size_t>::max() : data[0] & 63;
  const BodyKind& kind = BODIES[data[0] >> 6];
  const auto value = quellmar::fuzz::as_text(data + 1, size - 1);
  const bool accepted = is_json_content_type(value);
  check_whole(value, accepted);

  // Without the header, or with the value, the route refuses exactly the
  // values the check refuses, before it looks at the body.
  http::Request request{
      .method = "POST", .path = "/v1/chat/completions", .body = std::string(kind.body)};
  if (kind.status == 413) {
    request.body = std::unexpected(http::BodyError::too_long());
  }
  check(!quellmar::server::extract_chat_request(request) &&
            quellmar::server::extract_chat_request(request).error().status == 415,
        "a request without a content type is not refused with 415");
  request.headers.add("Content-Type", std::string(value));
  const auto read = quellmar::server::extract_chat_request(request);
  check(read.has_value() == (accepted && kind.status == 200),
        "the route's verdict differs from the check's");
  if (!read) {
    check(read.error().status == (accepted ? kind.status : 415),
          "a request is refused with another status than its content type and body earn");
  }
  check_in_pieces(value, accepted, read_size, kind);
  return 0;
}
