// The text view of message content: what classification, command suggestions
// and compression look at.
#include <algorithm>
#include <string_view>

#include "chat/types.hpp"
#include "platform/unicode/case.hpp"

namespace quellmar::chat {
namespace {

// The texts of the text parts, in order; image parts are skipped.
std::vector<std::string_view> collect_text_parts(const MessageContent::Parts& parts) {
  std::vector<std::string_view> texts;
  texts.reserve(parts.size());
  for (const ContentPart& part : parts) {
    if (const ContentPart::Text* text = part.as_text()) {
      texts.push_back(text->text);
    }
  }
  return texts;
}

// Each text part lowercased on its own, so Final_Sigma never looks across a
// part boundary; image parts are copied byte for byte.
MessageContent::Parts lowercase_parts(const MessageContent::Parts& parts) {
  MessageContent::Parts lowered;
  lowered.reserve(parts.size());
  for (const ContentPart& part : parts) {
    if (const ContentPart::Text* text = part.as_text()) {
      lowered.push_back(ContentPart::text(unicode::to_lower(text->text)));
    } else {
      lowered.push_back(part);
    }
  }
  return lowered;
}

}  // namespace

std::string MessageContent::to_text() const {
  std::string text;
  display(text);
  return text;
}

void MessageContent::display(std::string& sink) const {
  if (const std::string* text = as_text()) {
    sink += *text;
    return;
  }
  const Parts* parts = as_parts();
  if (parts == nullptr) {
    return;  // absent: the empty text
  }
  bool first = true;
  for (const std::string_view text : collect_text_parts(*parts)) {
    if (!first) {
      sink.push_back('\n');
    }
    first = false;
    sink += text;
  }
}

bool MessageContent::contains(std::string_view needle) const {
  if (const std::string* text = as_text()) {
    return text->find(needle) != std::string::npos;
  }
  return to_text().find(needle) != std::string::npos;
}

MessageContent MessageContent::to_lowercase() const {
  if (const std::string* text = as_text()) {
    return MessageContent::text(unicode::to_lower(*text));
  }
  if (const Parts* parts = as_parts()) {
    return MessageContent::parts(lowercase_parts(*parts));
  }
  return absent();
}

}  // namespace quellmar::chat
