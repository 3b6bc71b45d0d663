// Reading the two values whose JSON form does not say which alternative they
// are: message content and tool choice.
//
// Inside a buffered value any fault of an alternative (a missing or repeated
// key, a wrong kind, a bad tag, a wrong element count) only means that the
// alternative does not fit, so these readers answer yes or no.
#include <array>
#include <span>

#include "chat/detail/readers.hpp"
#include "platform/json/record.hpp"

namespace quellmar::chat::detail {
namespace {

using json::BufferedValue;
using json::RecordField;

constexpr std::string_view UNTAGGED_CONTENT =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view UNTAGGED_TOOL_CHOICE =
    "data did not match any variant of untagged enum ToolChoice";

bool take_string(BufferedValue& value, std::string& out) {
  auto* text = std::get_if<std::string>(&value.value);
  if (text == nullptr) {
    return false;
  }
  out = std::move(*text);
  return true;
}

// Null leaves the field absent.
bool take_optional_string(BufferedValue& value, std::optional<std::string>& out) {
  if (std::holds_alternative<std::nullptr_t>(value.value)) {
    out.reset();
    return true;
  }
  return take_string(value, out.emplace());
}

// The record rules on a buffered value: an object whose known keys occur at
// most once and whose required keys occur, or an array of exactly one
// element per field. |take| is bool(size_t field, BufferedValue&).
template <typename Take>
bool take_record(BufferedValue& value, std::span<const RecordField> fields, Take take) {
  if (auto* object = std::get_if<BufferedValue::Object>(&value.value)) {
    std::uint32_t seen = 0;
    for (auto& [key, member] : *object) {
      const std::size_t field = json::detail::find_field(fields, key);
      if (field == fields.size()) {
        continue;
      }
      const std::uint32_t bit = std::uint32_t{1} << field;
      if ((seen & bit) != 0 || !take(field, member)) {
        return false;
      }
      seen |= bit;
    }
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (fields[field].required && (seen & (std::uint32_t{1} << field)) == 0) {
        return false;
      }
    }
    return true;
  }
  if (auto* elements = std::get_if<BufferedValue::Array>(&value.value)) {
    if (elements->size() != fields.size()) {
      return false;
    }
    for (std::size_t field = 0; field < fields.size(); ++field) {
      if (!take(field, (*elements)[field])) {
        return false;
      }
    }
    return true;
  }
  return false;
}

constexpr std::array<RecordField, 2> IMAGE_URL_FIELDS = {{{"url", true}, {"detail", false}}};
constexpr std::array<RecordField, 1> TEXT_BODY_FIELDS = {{{"text", true}}};
constexpr std::array<RecordField, 1> IMAGE_BODY_FIELDS = {{{"image_url", true}}};
constexpr std::array<RecordField, 2> TOOL_CHOICE_OBJECT_FIELDS = {
    {{"type", true}, {"function", true}}};
constexpr std::array<RecordField, 1> TOOL_CHOICE_FUNCTION_FIELDS = {{{"name", true}}};

bool take_image_url(BufferedValue& value, ImageUrl& out) {
  return take_record(value, IMAGE_URL_FIELDS, [&](std::size_t field, BufferedValue& member) {
    return field == 0 ? take_string(member, out.url) : take_optional_string(member, out.detail);
  });
}

enum class PartTag { Text, Image, Unknown };

// A tag is the name or the position of the alternative.
PartTag part_tag(const BufferedValue& tag) {
  if (const auto* name = std::get_if<std::string>(&tag.value)) {
    return *name == "text"        ? PartTag::Text
           : *name == "image_url" ? PartTag::Image
                                  : PartTag::Unknown;
  }
  if (const auto* position = std::get_if<std::uint64_t>(&tag.value)) {
    return *position == 0 ? PartTag::Text : *position == 1 ? PartTag::Image : PartTag::Unknown;
  }
  return PartTag::Unknown;
}

// An object whose key "type" holds the tag and whose other keys are the
// body, or an array of the tag followed by the body's fields.
bool take_part(BufferedValue& value, ContentPart& out) {
  PartTag tag = PartTag::Unknown;
  BufferedValue body;
  if (auto* object = std::get_if<BufferedValue::Object>(&value.value)) {
    const BufferedValue* tag_value = nullptr;
    BufferedValue::Object rest;
    for (auto& member : *object) {
      if (member.key == "type") {
        if (tag_value != nullptr) {
          return false;
        }
        tag_value = &member.value;
      } else {
        rest.push_back(std::move(member));
      }
    }
    if (tag_value == nullptr) {
      return false;
    }
    tag = part_tag(*tag_value);
    body.value = std::move(rest);
  } else if (auto* elements = std::get_if<BufferedValue::Array>(&value.value)) {
    if (elements->empty()) {
      return false;
    }
    tag = part_tag(elements->front());
    body.value = BufferedValue::Array(std::make_move_iterator(elements->begin() + 1),
                                      std::make_move_iterator(elements->end()));
  } else {
    return false;
  }

  switch (tag) {
    case PartTag::Text: {
      ContentPart::Text text;
      if (!take_record(body, TEXT_BODY_FIELDS, [&](std::size_t, BufferedValue& member) {
            return take_string(member, text.text);
          })) {
        return false;
      }
      out.value = std::move(text);
      return true;
    }
    case PartTag::Image: {
      ContentPart::ImageUrl image;
      if (!take_record(body, IMAGE_BODY_FIELDS, [&](std::size_t, BufferedValue& member) {
            return take_image_url(member, image.image_url);
          })) {
        return false;
      }
      out.value = std::move(image);
      return true;
    }
    case PartTag::Unknown:
      break;
  }
  return false;
}

}  // namespace

std::optional<MessageContent> content_from(BufferedValue& value) {
  if (auto* text = std::get_if<std::string>(&value.value)) {
    return MessageContent::text(std::move(*text));
  }
  auto* elements = std::get_if<BufferedValue::Array>(&value.value);
  if (elements == nullptr) {
    return std::nullopt;
  }
  MessageContent::Parts parts(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if (!take_part((*elements)[i], parts[i])) {
      return std::nullopt;
    }
  }
  return MessageContent::parts(std::move(parts));
}

std::optional<ToolChoice> tool_choice_from(BufferedValue& value) {
  if (auto* mode = std::get_if<std::string>(&value.value)) {
    return ToolChoice::mode(std::move(*mode));
  }
  ToolChoiceObject object;
  const bool fits =
      take_record(value, TOOL_CHOICE_OBJECT_FIELDS, [&](std::size_t field, BufferedValue& member) {
        if (field == 0) {
          return take_string(member, object.type);
        }
        return take_record(member, TOOL_CHOICE_FUNCTION_FIELDS,
                           [&](std::size_t, BufferedValue& name) {
                             return take_string(name, object.function.name);
                           });
      });
  if (!fits) {
    return std::nullopt;
  }
  return ToolChoice::object(std::move(object));
}

bool read_content(json::Reader& reader, MessageContent& out) {
  // A string fits the first alternative whether buffered or not, and is by
  // far the most common content: read it straight.
  if (reader.peek_token() == '"') {
    std::string text;
    if (!reader.read_text(text)) {
      return false;
    }
    out = MessageContent::text(std::move(text));
    return true;
  }
  BufferedValue value;
  if (!reader.read_buffered(value)) {
    return false;
  }
  auto content = content_from(value);
  if (!content) {
    return reader.fail_record(std::string(UNTAGGED_CONTENT));
  }
  out = std::move(*content);
  return true;
}

bool read_content_or_null(json::Reader& reader, MessageContent& out,
                          std::optional<json::Reader::HeldFailure>& null_failure) {
  bool was_null = false;
  if (!reader.read_null(was_null)) {
    return false;
  }
  if (!was_null) {
    return read_content(reader, out);
  }
  out = MessageContent::absent();
  null_failure = reader.hold_record(std::string(UNTAGGED_CONTENT));
  return true;
}

bool read_tool_choice(json::Reader& reader, ToolChoice& out) {
  BufferedValue value;
  if (!reader.read_buffered(value)) {
    return false;
  }
  auto choice = tool_choice_from(value);
  if (!choice) {
    return reader.fail_record(std::string(UNTAGGED_TOOL_CHOICE));
  }
  out = std::move(*choice);
  return true;
}

}  // namespace quellmar::chat::detail
