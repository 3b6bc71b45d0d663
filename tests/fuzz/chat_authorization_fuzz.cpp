// Fuzzes the chat route's reading of the client's credential. The input,
// after its first byte, is a list of header fields, one a line, each a name, a
// colon and a value. The credential read must be the first "authorization"
// field's value, whatever the letter case of the names and whatever fields
// follow it, and never hold a byte that could break the upstream request's
// head. In pieces, sent over an HTTP/1.1 connection that reads as many bytes
// at a time as the first byte says, the route must read the same credential
// from the fields as the connection hands them on (without the blanks
// around a value); a field that is not one must not reach it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "http1_exchange.hpp"
#include "http1_replies.hpp"
#include "server/chat.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quellmar::http;
using quellmar::fuzz::check;
using quellmar::server::extract_authorization;

struct Field {
  std::string name;
  std::string value;
};

std::vector<Field> split_fields(std::string_view text) {
  std::vector<Field> fields;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    const auto colon = line.find(':');
    fields.push_back(
        {std::string(line.substr(0, colon)),
         colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1))});
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return fields;
}

http::Headers to_headers(const std::vector<Field>& fields) {
  http::Headers headers;
  for (const auto& field : fields) {
    headers.add(field.name, field.value);
  }
  return headers;
}

bool is_safe_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

bool is_token(std::string_view name) {
  static constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           SYMBOLS.find(c) != std::string_view::npos;
  });
}

std::string flip_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool is_authorization(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower == "authorization";
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The route's reading of the credential: 200 with it, 204 without one.
asio::awaitable<http::Response> route(http::Request request) {
  auto credential = extract_authorization(request.headers);
  if (!credential) {
    co_return http::Response{.status = 204, .body = std::string()};
  }
  co_return http::Response{.status = 200, .body = std::move(*credential)};
}

const std::shared_ptr<const http::detail::ConnectionContext>& context() {
  static const auto shared = std::make_shared<const http::detail::ConnectionContext>(
      http::detail::ConnectionContext{.handler = route,
                                      .limits = http::ServerLimits{},
                                      .budget = std::make_shared<http::RequestBudget>(
                                          http::ServerLimits{}.request_body_budget)});
  return shared;
}

void check_whole(const std::vector<Field>& fields) {
  const auto credential = extract_authorization(to_headers(fields));
  const auto first =
      std::ranges::find_if(fields, [](const Field& field) { return is_authorization(field.name); });
  if (first == fields.end()) {
    check(!credential, "a credential without an authorization field");
  } else if (!is_safe_text(first->value)) {
    check(!credential, "a credential with a byte that may not be forwarded");
  } else {
    check(credential && *credential == first->value,
          "the credential is not the first authorization field's value");
  }

  auto flipped = fields;
  for (auto& field : flipped) {
    field.name = flip_case(field.name);
  }
  check(extract_authorization(to_headers(flipped)) == credential,
        "the credential depends on the letter case of field names");

  auto more = fields;
  more.push_back({"Authorization", "Bearer later"});
  const auto with_later = extract_authorization(to_headers(more));
  if (first == fields.end()) {
    check(with_later == "Bearer later", "a lone authorization field is not read");
  } else {
    check(with_later == credential, "a later authorization field changes the credential");
  }
}

void check_in_pieces(const std::vector<Field>& fields, std::size_t read_size) {
  std::string request = "GET /v1/chat/completions HTTP/1.1\r\nHost: h\r\n";
  bool refusable = false;
  std::vector<Field> handed_on;
  for (const auto& field : fields) {
    if (field.value.find_first_of("\r\n") != std::string::npos ||
        field.name.find_first_of("\r\n") != std::string::npos) {
      return;  // a line break would make other fields of it
    }
    if (field.name.starts_with(' ') || field.name.starts_with('\t')) {
      return;  // a line that starts with a blank continues the field before it
    }
    const bool control = std::ranges::any_of(field.value, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return (byte < 32 && byte != '\t') || byte == 127;
    });
    refusable = refusable || control || !is_token(field.name);
    request.append(field.name).append(":").append(field.value).append("\r\n");
    handed_on.push_back({field.name, std::string(trimmed(field.value))});
  }
  request.append("\r\n");
  const auto output = quellmar::fuzz::exchange_http1(std::move(request), read_size, context());

  quellmar::fuzz::ReplyReader reader(output);
  const auto reply = reader.next(false);
  check(reply && reply->complete, "the request got no whole reply");
  if (refusable) {
    check(reply->status == 400, "a malformed field reached the route");
    return;
  }
  const auto expected = extract_authorization(to_headers(handed_on));
  check(reply->status == (expected ? 200 : 204) && (!expected || reply->body == *expected),
        "the route reads another credential in pieces");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 8192) {
    return 0;
  }
  const std::size_t read_size = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  const auto fields = split_fields(quellmar::fuzz::as_text(data + 1, size - 1));
  check_whole(fields);
  check_in_pieces(fields, read_size);
  return 0;
}
