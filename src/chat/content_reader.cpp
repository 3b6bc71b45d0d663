// Reading the two values whose JSON form does not say which alternative they
// are: message content and tool choice.
//
// The value is first read through with every check of the reader, so that
// its syntax errors come out as they are; then each alternative is tried on
// a reader of its own over the value's bytes, by the record rules. Any fault
// there (a missing or repeated key, a wrong kind, a bad tag, a wrong element
// count) only means that the alternative does not fit. Nothing is kept but
// the result, so a large value that fits nothing costs no memory.
#include <array>

#include "chat/detail/readers.hpp"
#include "platform/json/record.hpp"

namespace quellmar::chat::detail {
namespace {

using json::Reader;
using json::RecordField;
using json::RecordShape;

constexpr std::string_view UNTAGGED_CONTENT =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view UNTAGGED_TOOL_CHOICE =
    "data did not match any variant of untagged enum ToolChoice";

// A part is the record of its tag and its body's one key: the tag may stand
// anywhere among the keys, and every other key is skipped.
constexpr std::array<RecordField, 2> TEXT_PART_FIELDS = {{{"type", true}, {"text", true}}};
constexpr RecordShape TEXT_PART = {"internally tagged enum ContentPart",
                                   "struct variant ContentPart::Text with 1 element",
                                   TEXT_PART_FIELDS};
constexpr std::array<RecordField, 2> IMAGE_PART_FIELDS = {{{"type", true}, {"image_url", true}}};
constexpr RecordShape IMAGE_PART = {"internally tagged enum ContentPart",
                                    "struct variant ContentPart::ImageUrl with 1 element",
                                    IMAGE_PART_FIELDS};

constexpr std::array<RecordField, 2> IMAGE_URL_FIELDS = {{{"url", true}, {"detail", false}}};
constexpr RecordShape IMAGE_URL = {"struct ImageUrl", "struct ImageUrl with 2 elements",
                                   IMAGE_URL_FIELDS};

constexpr std::array<RecordField, 2> TOOL_CHOICE_OBJECT_FIELDS = {
    {{"type", true}, {"function", true}}};
constexpr RecordShape TOOL_CHOICE_OBJECT = {"struct ToolChoiceObject",
                                            "struct ToolChoiceObject with 2 elements",
                                            TOOL_CHOICE_OBJECT_FIELDS};
constexpr std::array<RecordField, 1> TOOL_CHOICE_FUNCTION_FIELDS = {{{"name", true}}};
constexpr RecordShape TOOL_CHOICE_FUNCTION = {"struct ToolChoiceFunction",
                                              "struct ToolChoiceFunction with 1 element",
                                              TOOL_CHOICE_FUNCTION_FIELDS};

// The alternatives of a part, in the order of their positions as tags.
enum class PartTag : std::uint8_t { Text, Image, Unknown };

// A tag is the name or the position of the alternative; any other value,
// also the other alternative's tag, fails.
bool read_tag(Reader& reader, PartTag wanted) {
  PartTag tag = PartTag::Unknown;
  const int next = reader.peek_token();
  if (next == '"') {
    std::string_view name;
    if (!reader.read_string(name)) {
      return false;
    }
    tag = name == "text" ? PartTag::Text : name == "image_url" ? PartTag::Image : PartTag::Unknown;
  } else if (next == '-' || (next >= '0' && next <= '9')) {
    json::Number position;
    if (!reader.read_number(position)) {
      return false;
    }
    if (position.form == json::Number::Form::Unsigned && position.u < 2) {
      tag = static_cast<PartTag>(position.u);
    }
  }
  return tag == wanted || reader.fail_data("a tag of another alternative");
}

bool read_image_url(Reader& reader, ImageUrl& out) {
  return json::read_record(reader, IMAGE_URL, [&](Reader& r, std::size_t field) {
    if (field == 0) {
      return r.read_text(out.url);
    }
    return json::read_optional(
        r, out.detail, [](Reader& rr, std::string& detail) { return rr.read_text(detail); });
  });
}

// |part| is one well-formed value; each alternative reads it afresh, with
// |reader| started over on it.
bool part_from(Reader& reader, std::string_view part, ContentPart& out) {
  reader.restart(part);
  ContentPart::Text text;
  if (json::read_record(reader, TEXT_PART, [&](Reader& r, std::size_t field) {
        return field == 0 ? read_tag(r, PartTag::Text) : r.read_text(text.text);
      })) {
    out.value = std::move(text);
    return true;
  }
  reader.restart(part);
  ContentPart::ImageUrl image;
  if (json::read_record(reader, IMAGE_PART, [&](Reader& r, std::size_t field) {
        return field == 0 ? read_tag(r, PartTag::Image) : read_image_url(r, image.image_url);
      })) {
    out.value = std::move(image);
    return true;
  }
  return false;
}

// Calls |each| (bool(std::string_view)) with the bytes of each element of
// the well-formed array |array| in turn, while it returns true.
template <typename Each>
bool every_element(std::string_view array, Each each) {
  Reader reader(array);
  return reader.read_list([&](Reader& r) {
    std::string_view element;
    return r.skip_value(element) && each(element);
  });
}

// |value| is one well-formed value other than a string: a list of parts, or
// nothing that fits. The list is read twice, first to learn whether every
// element is a part and how many there are, then to keep them: so a list
// that fits is allocated once, and one that does not costs nothing.
std::optional<MessageContent> content_from(std::string_view value) {
  if (Reader(value).peek_token() != '[') {
    return std::nullopt;
  }
  Reader part_reader(value);
  ContentPart part;
  std::size_t count = 0;
  if (!every_element(value, [&](std::string_view element) {
        ++count;
        return part_from(part_reader, element, part);
      })) {
    return std::nullopt;
  }
  MessageContent::Parts parts;
  parts.reserve(count);
  (void)every_element(value, [&](std::string_view element) {
    return part_from(part_reader, element, parts.emplace_back());
  });
  return MessageContent::parts(std::move(parts));
}

// |value| is one well-formed value other than a string.
std::optional<ToolChoice> tool_choice_from(std::string_view value) {
  Reader reader(value);
  ToolChoiceObject object;
  const bool fits =
      json::read_record(reader, TOOL_CHOICE_OBJECT, [&](Reader& r, std::size_t field) {
        if (field == 0) {
          return r.read_text(object.type);
        }
        return json::read_record(r, TOOL_CHOICE_FUNCTION, [&](Reader& rr, std::size_t) {
          return rr.read_text(object.function.name);
        });
      });
  if (!fits) {
    return std::nullopt;
  }
  return ToolChoice::object(std::move(object));
}

// Both values have a string as their first alternative, by far the most
// common form: it is read straight, with the same checks, and made into the
// result by |from_text|. Any other value is read through with every check and
// tried by |from_value|; when that finds no fit, the reason is |no_fit|.
template <typename T, typename FromText, typename FromValue>
bool read_untagged(Reader& reader, std::string_view no_fit, T& out, FromText from_text,
                   FromValue from_value) {
  if (reader.peek_token() == '"') {
    std::string text;
    if (!reader.read_text(text)) {
      return false;
    }
    out = from_text(std::move(text));
    return true;
  }
  std::string_view value;
  if (!reader.check_value(value)) {
    return false;
  }
  auto result = from_value(value);
  if (!result) {
    return reader.fail_record(std::string(no_fit));
  }
  out = std::move(*result);
  return true;
}

}  // namespace

bool read_content(Reader& reader, MessageContent& out) {
  return read_untagged(reader, UNTAGGED_CONTENT, out, MessageContent::text, content_from);
}

bool read_content_or_null(Reader& reader, MessageContent& out,
                          std::optional<Reader::HeldFailure>& null_failure) {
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

bool read_tool_choice(Reader& reader, ToolChoice& out) {
  return read_untagged(reader, UNTAGGED_TOOL_CHOICE, out, ToolChoice::mode, tool_choice_from);
}

}  // namespace quellmar::chat::detail
