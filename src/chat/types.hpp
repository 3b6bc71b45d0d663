// The records of the OpenAI-compatible chat-completion protocol: the request
// a client posts, the request the proxy sends on, and the local model's reply.
//
// Plain values with owned texts and lists. The field order of each record is
// its declaration order, the order of its keys when written and of the
// elements of its positional form when read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace quellmar::chat {

// Who wrote a message.
enum class Role : std::uint8_t {
  System,
  User,
  Assistant,
  Tool,
};

// "system", "user", "assistant" or "tool".
[[nodiscard]] std::string_view wire_name(Role role) noexcept;

// The role whose wire name is exactly |name| (case-sensitive), or the reason
// "unknown variant `<name>`, expected one of `system`, `user`, `assistant`, `tool`".
[[nodiscard]] std::expected<Role, std::string> role_from_name(std::string_view name);

// The image reference of an image part; |url| is kept as given and never
// checked or fetched.
struct ImageUrl {
  std::string url{};
  std::optional<std::string> detail{};

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// One element of a content list, told apart in JSON by its key "type".
struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct ImageUrl {
    chat::ImageUrl image_url;
    friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
  };

  std::variant<Text, ImageUrl> value;

  [[nodiscard]] static ContentPart text(std::string text) { return {Text{std::move(text)}}; }
  [[nodiscard]] static ContentPart image(chat::ImageUrl image_url) {
    return {ImageUrl{std::move(image_url)}};
  }

  [[nodiscard]] const Text* as_text() const noexcept { return std::get_if<Text>(&value); }
  [[nodiscard]] const ImageUrl* as_image() const noexcept { return std::get_if<ImageUrl>(&value); }

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// The content of a message: one text, or a list of parts (possibly empty).
// A message that carries tool calls may have no content at all (null on the
// wire); its text view is then the empty text.
class MessageContent {
 public:
  using Parts = std::vector<ContentPart>;

  MessageContent() = default;
  [[nodiscard]] static MessageContent text(std::string text) {
    return MessageContent(std::move(text));
  }
  [[nodiscard]] static MessageContent parts(Parts parts) {
    return MessageContent(std::move(parts));
  }
  [[nodiscard]] static MessageContent absent() {
    MessageContent content;
    content.value_ = Absent{};
    return content;
  }

  [[nodiscard]] bool is_text() const noexcept { return value_.index() == 0; }
  [[nodiscard]] bool is_absent() const noexcept { return std::holds_alternative<Absent>(value_); }
  [[nodiscard]] const std::string* as_text() const noexcept {
    return std::get_if<std::string>(&value_);
  }
  [[nodiscard]] const Parts* as_parts() const noexcept { return std::get_if<Parts>(&value_); }

  // The text view: the text itself, or the texts of the text parts joined by
  // one line feed (image parts contribute nothing, not even a line feed).
  [[nodiscard]] std::string to_text() const;

  // Appends the text view to |sink|, unquoted and unpadded.
  void display(std::string& sink) const;

  // Whether |needle| occurs in the text view, byte for byte; an empty needle
  // occurs in every content.
  [[nodiscard]] bool contains(std::string_view needle) const;

  // The same alternative with every text lowercased by the full Unicode
  // mappings (Final_Sigma within each text part on its own); image parts are
  // copied unchanged, and an absent content stays absent.
  [[nodiscard]] MessageContent to_lowercase() const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;

 private:
  explicit MessageContent(std::string text) : value_(std::move(text)) {}
  explicit MessageContent(Parts parts) : value_(std::move(parts)) {}

  struct Absent {
    friend bool operator==(const Absent&, const Absent&) = default;
  };

  std::variant<std::string, Parts, Absent> value_{};
};

// One message of a conversation. No consistency between fields is enforced:
// any role may carry tool calls, and a tool message need not name its call.
struct ChatMessage {
  Role role = Role::User;
  MessageContent content{};  // absent only when |tool_calls| is present
  std::optional<std::string> name{};
  std::optional<std::string> tool_call_id{};
  // The calls an assistant turn made, as the client sent them; nothing in the
  // system looks into them.
  std::optional<json::Value> tool_calls{};

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// The function of a tool; |parameters| is any JSON value, null included, and
// nothing in the system looks into it.
struct ToolFunction {
  std::string name{};
  std::string description{};
  json::Value parameters{};

  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

// A tool that a client offers; any |type| text is kept.
struct Tool {
  std::string type{};
  ToolFunction function{};

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name{};

  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type{};
  ToolChoiceFunction function{};

  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// How the model is to choose a tool: a mode text (any text), or an object
// naming a function.
class ToolChoice {
 public:
  ToolChoice() = default;  // an empty mode
  [[nodiscard]] static ToolChoice mode(std::string mode) { return ToolChoice(std::move(mode)); }
  [[nodiscard]] static ToolChoice object(ToolChoiceObject object) {
    return ToolChoice(std::move(object));
  }

  [[nodiscard]] const std::string* as_mode() const noexcept {
    return std::get_if<std::string>(&value_);
  }
  [[nodiscard]] const ToolChoiceObject* as_object() const noexcept {
    return std::get_if<ToolChoiceObject>(&value_);
  }

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;

 private:
  explicit ToolChoice(std::string mode) : value_(std::move(mode)) {}
  explicit ToolChoice(ToolChoiceObject object) : value_(std::move(object)) {}

  std::variant<std::string, ToolChoiceObject> value_{};
};

// One chat-completion request. Absent optionals stay absent: the writer
// leaves them out, so a forwarded request carries exactly what was read.
struct ChatCompletionRequest {
  std::string model{};
  std::vector<ChatMessage> messages{};
  std::optional<float> temperature{};
  std::optional<float> top_p{};
  std::optional<std::uint32_t> max_tokens{};
  std::optional<bool> stream{};
  std::optional<std::vector<Tool>> tools{};  // an empty list is present
  std::optional<ToolChoice> tool_choice{};
  std::optional<std::vector<std::string>> stop{};  // an empty list is present

  // Reads a client's body (UTF-8 JSON) from its first non-blank byte; what
  // follows the request's value is not read. Errors carry the path of the
  // failing value (messages[2].role) and are of the syntax kind for malformed
  // JSON, nesting beyond 127 levels and the structural record rules, of the
  // data kind for values that do not fit.
  [[nodiscard]] static std::expected<ChatCompletionRequest, json::Error> from_json(
      std::string_view body);

  // Appends the compact JSON text: members in declaration order, absent
  // optionals omitted. Cannot fail.
  void to_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;

  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason{};

  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

// The reply of the local model; only read, never written.
struct ChatCompletionResponse {
  std::string id{};
  std::string object{};
  std::uint64_t created = 0;
  std::string model{};
  std::vector<ChatCompletionChoice> choices{};
  Usage usage{};

  // Reads a whole reply body: every key is required, and only whitespace may
  // follow the value ("trailing characters" otherwise). Errors carry no path.
  [[nodiscard]] static std::expected<ChatCompletionResponse, json::Error> from_json(
      std::string_view body);

  friend bool operator==(const ChatCompletionResponse&, const ChatCompletionResponse&) = default;
};

}  // namespace quellmar::chat

// {} of a MessageContent writes its text view; width and fill are not applied.
template <>
struct fmt::formatter<quellmar::chat::MessageContent> {
  constexpr auto parse(fmt::format_parse_context& context) {
    auto it = context.begin();
    while (it != context.end() && *it != '}') {
      ++it;
    }
    return it;
  }
  template <typename Context>
  auto format(const quellmar::chat::MessageContent& content, Context& context) const {
    std::string text{};
    content.display(text);
    return std::copy(text.begin(), text.end(), context.out());
  }
};
