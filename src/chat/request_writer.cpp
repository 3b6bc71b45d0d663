// The chat request writer: the only way a chat request leaves the proxy.
#include "chat/types.hpp"
#include "platform/json/writer.hpp"

namespace quellmar::chat {
namespace {

// Members of one object, separated by commas as they are added.
class ObjectWriter {
 public:
  // The opening brace is written on construction and the closing brace on destruction, so an
  // object closes when its writer leaves scope; nested writers declared later are destroyed first,
  // which closes inner objects before outer ones. Copying is deleted so no object is closed twice.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;
  ~ObjectWriter() { out_.push_back('}'); }

  // Writes the key and ":" and returns the buffer for the value.
  std::string& key(std::string_view name) {
    // first_ puts a comma before every key except the first; a caller must write exactly one value
    // into the returned buffer before calling key again.
    if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
    json::write_string(out_, name);
    out_.push_back(':');
    return out_;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename T, typename WriteElement>
void write_list(std::string& out, const std::vector<T>& list, WriteElement write_element) {
  // An empty list writes [] and elements are separated by single commas, e.g. ["a","b"] for stop.
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) {
      out.push_back(',');
    }
    write_element(out, list[i]);
  }
  out.push_back(']');
}

void write_part(std::string& out, const ContentPart& part) {
  ObjectWriter object(out);
  if (const ContentPart::Text* text = part.as_text()) {
    json::write_string(object.key("type"), "text");
    json::write_string(object.key("text"), text->text);
    return;
  }
  // A part that is not text is the image alternative, the only other one in the variant.
  const ImageUrl& image = part.as_image()->image_url;
  json::write_string(object.key("type"), "image_url");
  // image_object is destroyed before object, giving {"type":"image_url","image_url":{"url":...}}
  // with detail only when it is set.
  ObjectWriter image_object(object.key("image_url"));
  json::write_string(image_object.key("url"), image.url);
  if (image.detail) {
    json::write_string(image_object.key("detail"), *image.detail);
  }
}

void write_content(std::string& out, const MessageContent& content) {
  if (const std::string* text = content.as_text()) {
    json::write_string(out, *text);
  } else if (const MessageContent::Parts* parts = content.as_parts()) {
    write_list(out, *parts, write_part);
  } else {
    // Absent content is written as null, so a tool-call turn is forwarded with "content":null even
    // when the key was left out.
    out += "null";
  }
}

void write_message(std::string& out, const ChatMessage& message) {
  ObjectWriter object(out);
  json::write_string(object.key("role"), wire_name(message.role));
  write_content(object.key("content"), message.content);
  if (message.name) {
    json::write_string(object.key("name"), *message.name);
  }
  if (message.tool_call_id) {
    json::write_string(object.key("tool_call_id"), *message.tool_call_id);
  }
  if (message.tool_calls) {
    // The tool calls are written from the stored JSON value as they were read.
    json::write(object.key("tool_calls"), *message.tool_calls);
  }
}

void write_tool(std::string& out, const Tool& tool) {
  ObjectWriter object(out);
  json::write_string(object.key("type"), tool.type);
  ObjectWriter function(object.key("function"));
  json::write_string(function.key("name"), tool.function.name);
  json::write_string(function.key("description"), tool.function.description);
  json::write(function.key("parameters"), tool.function.parameters);
}

void write_tool_choice(std::string& out, const ToolChoice& choice) {
  if (const std::string* mode = choice.as_mode()) {
    json::write_string(out, *mode);
    return;
  }
  // A choice that is not a mode is the object alternative; its function writer closes before the
  // outer object.
  const ToolChoiceObject& chosen = *choice.as_object();
  ObjectWriter object(out);
  json::write_string(object.key("type"), chosen.type);
  ObjectWriter function(object.key("function"));
  json::write_string(function.key("name"), chosen.function.name);
}

void write_text(std::string& out, const std::string& text) {
  json::write_string(out, text);
}

}  // namespace

// Keys follow the declaration order; an optional that is absent writes no key, while a present
// stream of false still writes "stream":false.
void ChatCompletionRequest::to_json(std::string& out) const {
  ObjectWriter object(out);
  json::write_string(object.key("model"), model);
  write_list(object.key("messages"), messages, write_message);
  if (temperature) {
    json::write_f32(object.key("temperature"), *temperature);
  }
  if (top_p) {
    json::write_f32(object.key("top_p"), *top_p);
  }
  if (max_tokens) {
    // max_tokens is a 32-bit value widened for write_u64.
    json::write_u64(object.key("max_tokens"), *max_tokens);
  }
  if (stream) {
    object.key("stream") += *stream ? "true" : "false";
  }
  if (tools) {
    write_list(object.key("tools"), *tools, write_tool);
  }
  if (tool_choice) {
    write_tool_choice(object.key("tool_choice"), *tool_choice);
  }
  if (stop) {
    write_list(object.key("stop"), *stop, write_text);
  }
}

std::string ChatCompletionRequest::to_json() const {
  std::string out;
  to_json(out);
  return out;
}

}  // namespace quellmar::chat
