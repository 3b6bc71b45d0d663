// Reading a client's chat-completion request and the local model's reply.
#include <array>
#include <optional>
#include <span>

#include "chat/detail/readers.hpp"
#include "platform/json/record.hpp"

namespace quellmar::chat {
namespace detail {
namespace {

using json::Reader;
using json::RecordField;
using json::RecordShape;

// The position of each entry is the field number that read_request's callback switches on, and the
// flag marks a key that must be present; only model and messages are required here.
constexpr std::array<RecordField, 9> REQUEST_FIELDS = {{
    {"model", true},
    {"messages", true},
    {"temperature", false},
    {"top_p", false},
    {"max_tokens", false},
    {"stream", false},
    {"tools", false},
    {"tool_choice", false},
    {"stop", false},
}};
constexpr RecordShape REQUEST = {"struct ChatCompletionRequest",
                                 "struct ChatCompletionRequest with 9 elements", REQUEST_FIELDS};

// The object form has a key for the tool calls; the positional form keeps
// its four elements and cannot carry them. A content key may be left out
// only beside tool calls, which read_message checks once the object is read.
constexpr std::array<RecordField, 5> MESSAGE_FIELDS = {{
    {"role", true},
    {"content", false},
    {"name", false},
    {"tool_call_id", false},
    {"tool_calls", false},
}};
constexpr RecordShape MESSAGE = {"struct ChatMessage", "struct ChatMessage with 5 elements",
                                 MESSAGE_FIELDS};
// The positional form reuses the first four entries of MESSAGE_FIELDS, so field numbers 0 to 3
// mean the same in both shapes and read_message can use one callback for either; field 4,
// tool_calls, can only come from the object form.
constexpr RecordShape POSITIONAL_MESSAGE = {
    "struct ChatMessage", "struct ChatMessage with 4 elements",
    std::span<const RecordField>(MESSAGE_FIELDS).first<4>()};

constexpr std::array<RecordField, 2> TOOL_FIELDS = {{{"type", true}, {"function", true}}};
constexpr RecordShape TOOL = {"struct Tool", "struct Tool with 2 elements", TOOL_FIELDS};

constexpr std::array<RecordField, 3> TOOL_FUNCTION_FIELDS = {{
    {"name", true},
    {"description", true},
    {"parameters", true},
}};
constexpr RecordShape TOOL_FUNCTION = {"struct ToolFunction", "struct ToolFunction with 3 elements",
                                       TOOL_FUNCTION_FIELDS};

// Every response key is required, matching the reply that ChatCompletionResponse::from_json reads
// as a whole.
constexpr std::array<RecordField, 6> RESPONSE_FIELDS = {{
    {"id", true},
    {"object", true},
    {"created", true},
    {"model", true},
    {"choices", true},
    {"usage", true},
}};
constexpr RecordShape RESPONSE = {"struct ChatCompletionResponse",
                                  "struct ChatCompletionResponse with 6 elements", RESPONSE_FIELDS};

constexpr std::array<RecordField, 3> CHOICE_FIELDS = {{
    {"index", true},
    {"message", true},
    {"finish_reason", true},
}};
constexpr RecordShape CHOICE = {"struct ChatCompletionChoice",
                                "struct ChatCompletionChoice with 3 elements", CHOICE_FIELDS};

constexpr std::array<RecordField, 3> USAGE_FIELDS = {{
    {"prompt_tokens", true},
    {"completion_tokens", true},
    {"total_tokens", true},
}};
constexpr RecordShape USAGE = {"struct Usage", "struct Usage with 3 elements", USAGE_FIELDS};

// A free function wrapping the member, so it can be passed as the element reader to read_optional
// and read_vector.
bool read_text(Reader& reader, std::string& out) {
  return reader.read_text(out);
}

bool read_optional_text(Reader& reader, std::optional<std::string>& out) {
  return json::read_optional(reader, out, read_text);
}

// Each element is default-constructed at the back of out by emplace_back and then filled in place;
// elements are appended after whatever out already holds.
template <typename T, typename ReadElement>
bool read_vector(Reader& reader, std::vector<T>& out, ReadElement read_element) {
  return reader.read_list(
      [&](Reader& element_reader) { return read_element(element_reader, out.emplace_back()); });
}

// Matching is exact, so "User" is not a role: role_from_name returns its unknown-variant reason,
// which is raised as a data error rather than a syntax error.
bool read_role_name(Reader& reader, Role& out) {
  std::string_view name;
  if (!reader.read_string(name)) {
    return false;
  }
  auto role = role_from_name(name);
  if (!role) {
    return reader.fail_data(std::move(role.error()));
  }
  out = *role;
  return true;
}

// Callback numbers follow TOOL_FUNCTION_FIELDS; the default branch is field 2, parameters, read as
// an arbitrary JSON value and kept unexamined.
bool read_tool_function(Reader& reader, ToolFunction& out) {
  return json::read_record(reader, TOOL_FUNCTION, [&](Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        return r.read_text(out.name);
      case 1:
        return r.read_text(out.description);
      default:
        return r.read_value(out.parameters);
    }
  });
}

bool read_usage(Reader& reader, Usage& out) {
  return json::read_record(reader, USAGE, [&](Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        return r.read_u32(out.prompt_tokens);
      case 1:
        return r.read_u32(out.completion_tokens);
      default:
        return r.read_u32(out.total_tokens);
    }
  });
}

// The choice's message goes through read_message, so a reply obeys the same content and tool-call
// rules as a client's message.
bool read_choice(Reader& reader, ChatCompletionChoice& out) {
  return json::read_record(reader, CHOICE, [&](Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        return r.read_u32(out.index);
      case 1:
        return read_message(r, out.message);
      default:
        return r.read_text(out.finish_reason);
    }
  });
}

// Field numbers 0 to 8 follow REQUEST_FIELDS and the default branch is stop; each optional field
// is read through json::read_optional with a reader for its inner type, and lists go through
// read_vector.
bool read_request(Reader& reader, ChatCompletionRequest& out) {
  return json::read_record(reader, REQUEST, [&](Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        return r.read_text(out.model);
      case 1:
        return read_vector(r, out.messages, read_message);
      case 2:
        return json::read_optional(r, out.temperature,
                                   [](Reader& rr, float& value) { return rr.read_f32(value); });
      case 3:
        return json::read_optional(r, out.top_p,
                                   [](Reader& rr, float& value) { return rr.read_f32(value); });
      case 4:
        return json::read_optional(
            r, out.max_tokens, [](Reader& rr, std::uint32_t& value) { return rr.read_u32(value); });
      case 5:
        return json::read_optional(r, out.stream,
                                   [](Reader& rr, bool& value) { return rr.read_bool(value); });
      case 6:
        return json::read_optional(r, out.tools, [](Reader& rr, std::vector<Tool>& tools) {
          return read_vector(rr, tools, read_tool);
        });
      case 7:
        // read_tool_choice already has the element-reader signature, so it is passed directly.
        return json::read_optional(r, out.tool_choice, read_tool_choice);
      default:
        return json::read_optional(r, out.stop, [](Reader& rr, std::vector<std::string>& stop) {
          return read_vector(rr, stop, read_text);
        });
    }
  });
}

bool read_response(Reader& reader, ChatCompletionResponse& out) {
  return json::read_record(reader, RESPONSE, [&](Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        return r.read_text(out.id);
      case 1:
        return r.read_text(out.object);
      case 2:
        return r.read_u64(out.created);
      case 3:
        return r.read_text(out.model);
      case 4:
        return read_vector(r, out.choices, read_choice);
      default:
        return read_usage(r, out.usage);
    }
  });
}

}  // namespace

// Two shapes are accepted: the string "user", or the object {"user": null}. In the object, a key
// that is not a string fails as an invalid variant identifier (so {} fails at its closing brace),
// a value other than null fails as an invalid unit, and anything after the null other than the
// closing brace, such as a comma before a second key, fails as a syntax error.
bool read_role(Reader& reader, Role& out) {
  const int next = reader.peek_token();
  if (next == '"') {
    return read_role_name(reader, out);
  }
  if (next == Reader::END) {
    return reader.fail_peeked(json::SyntaxError::EofWhileParsingValue);
  }
  if (next != '{') {
    return reader.fail_peeked(json::SyntaxError::ExpectedSomeValue);
  }
  // {"user": null}: the name as the only key, with nothing but null.
  if (!reader.enter()) {
    return false;
  }
  // Consumes the '{' that was only peeked.
  reader.advance();
  const int key = reader.peek_token();
  if (key == Reader::END) {
    return reader.fail_peeked(json::SyntaxError::EofWhileParsingValue);
  }
  if (key != '"') {
    return reader.fail_invalid_type("variant identifier");
  }
  if (!read_role_name(reader, out) || !reader.member_colon()) {
    return false;
  }
  const int value = reader.peek_token();
  if (value == Reader::END) {
    return reader.fail_peeked(json::SyntaxError::EofWhileParsingValue);
  }
  if (value != 'n') {
    return reader.fail_invalid_type("unit");
  }
  // Only the leading 'n' was peeked; it is consumed here, and read_literal must then match the
  // rest of null.
  reader.advance();
  if (!reader.read_literal("ull")) {
    return false;
  }
  // Paired with the enter above, done before the closing brace is checked.
  reader.leave();
  const int close = reader.peek_token();
  if (close == '}') {
    reader.advance();
    return true;
  }
  return reader.fail(close == Reader::END ? json::SyntaxError::EofWhileParsingObject
                                          : json::SyntaxError::ExpectedSomeValue);
}

// The shape is picked from the first token: '[' selects the four-element positional form, and
// anything else is read as the object form.
bool read_message(Reader& reader, ChatMessage& out) {
  // A content of null is what a client sends for an assistant turn made only
  // of tool calls. Whether it stands is known once the whole object is read,
  // so its failure is held until then; held, it also wins over any later
  // failure of the message, as if reading had stopped at the null.
  const bool positional = reader.peek_token() == '[';
  std::optional<Reader::HeldFailure> null_content;
  bool has_content = false;
  // Shared by both shapes; has_content records whether field 1 was read at all.
  const auto read_field = [&](Reader& r, std::size_t field) {
    switch (field) {
      case 0:
        return read_role(r, out.role);
      case 1:
        has_content = true;
        // Only the object form routes through read_content_or_null; in the positional form a null
        // content goes to read_content and fails there at once.
        return positional ? read_content(r, out.content)
                          : read_content_or_null(r, out.content, null_content);
      case 2:
        return read_optional_text(r, out.name);
      case 3:
        return read_optional_text(r, out.tool_call_id);
      default:
        return json::read_optional(
            r, out.tool_calls, [](Reader& rr, json::Value& calls) { return rr.read_value(calls); });
    }
  };
  const bool read =
      json::read_record(reader, positional ? POSITIONAL_MESSAGE : MESSAGE, read_field);
  // The held failure is raised when the record failed for any reason or carried no tool calls.
  // Example: {"role":"assistant","content":null} reads cleanly but lacks tool_calls, so the null's
  // failure is returned; adding "tool_calls":[...] keeps the message with absent content.
  if (null_content && !(read && out.tool_calls)) {
    return reader.fail_held(std::move(*null_content));
  }
  // Left out, the content reads like a null one: absent beside tool calls,
  // missing without them, where the object's end was read (as for any
  // missing field).
  if (read && !has_content) {
    out.content = MessageContent::absent();
    if (!out.tool_calls) {
      return reader.fail_data(fmt::format("missing field `{}`", MESSAGE_FIELDS[1].name));
    }
  }
  return read;
}

// Field 0 is type; every other number is field 1, the function record.
bool read_tool(Reader& reader, Tool& out) {
  return json::read_record(reader, TOOL, [&](Reader& r, std::size_t field) {
    return field == 0 ? r.read_text(out.type) : read_tool_function(r, out.function);
  });
}

}  // namespace detail

// Reading starts at the first non-blank byte, and a failure returns the reader's error carrying
// the path of the failing value, as the declaration in types.hpp describes.
std::expected<ChatCompletionRequest, json::Error> ChatCompletionRequest::from_json(
    std::string_view body) {
  json::Reader reader(body);
  ChatCompletionRequest request;
  if (!detail::read_request(reader, request)) {
    return std::unexpected(reader.take_error());
  }
  // What follows the request's value is not read.
  return request;
}

std::expected<ChatCompletionResponse, json::Error> ChatCompletionResponse::from_json(
    std::string_view body) {
  json::Reader reader(body);
  ChatCompletionResponse response;
  if (!detail::read_response(reader, response)) {
    // take_error(false) goes with the pathless errors that types.hpp promises for replies; the
    // trailing-characters failure below uses the same call.
    return std::unexpected(reader.take_error(false));
  }
  // Unlike the request, the whole body must be consumed: anything but the end after the value,
  // such as a second object, is raised as TrailingCharacters.
  if (reader.peek_token() != json::Reader::END) {
    reader.fail_peeked(json::SyntaxError::TrailingCharacters);
    return std::unexpected(reader.take_error(false));
  }
  return response;
}

}  // namespace quellmar::chat
