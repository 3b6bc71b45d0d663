// Short builders of chat messages for the pipeline's tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "chat/types.hpp"

namespace quellmar::pipeline::test {

inline chat::ContentPart text(std::string text) {
  return chat::ContentPart::text(std::move(text));
}

// Leaves detail unset, so messages built here never carry a detail value.
inline chat::ContentPart image(std::string url) {
  return chat::ContentPart::image(chat::ImageUrl{.url = std::move(url), .detail = std::nullopt});
}

// Every other field keeps its default value; tests set name, tool_call_id or tool_calls on the
// result afterwards.
inline chat::ChatMessage message(chat::Role role, chat::MessageContent content) {
  chat::ChatMessage result;
  result.role = role;
  result.content = std::move(content);
  return result;
}

inline chat::ChatMessage user(std::string content) {
  return message(chat::Role::User, chat::MessageContent::text(std::move(content)));
}
inline chat::ChatMessage user(std::vector<chat::ContentPart> parts) {
  return message(chat::Role::User, chat::MessageContent::parts(std::move(parts)));
}
// Takes a braced list of parts, copies it into a vector and defers to the vector overload.
inline chat::ChatMessage user(std::initializer_list<chat::ContentPart> parts) {
  return user(std::vector<chat::ContentPart>(parts));
}

inline chat::ChatMessage system(std::string content) {
  return message(chat::Role::System, chat::MessageContent::text(std::move(content)));
}

inline chat::ChatMessage assistant(std::string content) {
  return message(chat::Role::Assistant, chat::MessageContent::text(std::move(content)));
}
inline chat::ChatMessage assistant(std::initializer_list<chat::ContentPart> parts) {
  return message(chat::Role::Assistant,
                 chat::MessageContent::parts(std::vector<chat::ContentPart>(parts)));
}

// A tool result carries the id of the call it answers in tool_call_id, with role Tool and
// plain-text content.
inline chat::ChatMessage tool(std::string content, std::string tool_call_id) {
  chat::ChatMessage result =
      message(chat::Role::Tool, chat::MessageContent::text(std::move(content)));
  result.tool_call_id = std::move(tool_call_id);
  return result;
}

}  // namespace quellmar::pipeline::test
