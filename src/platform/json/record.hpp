// The record rules: how every record of the system is read from JSON.
//
// A record is read from an object (keys exact and case-sensitive, unknown
// keys skipped, a repeated key an error, the first missing required key
// reported) or from its positional form, an array of its fields in
// declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "platform/json/reader.hpp"

namespace quellmar::json {

struct RecordField {
  std::string_view name;
  bool required;
};

// How the reasons name a record.
struct RecordShape {
  std::string_view expected;    // "struct ChatMessage"
  std::string_view count_text;  // "struct ChatMessage with 4 elements"
  std::span<const RecordField> fields;
};

namespace detail {

// The position of |key| among |fields|, or the fields' count.
inline std::size_t find_field(std::span<const RecordField> fields, std::string_view key) noexcept {
  std::size_t index = 0;
  for (; index < fields.size(); ++index) {
    if (fields[index].name == key) {
      break;
    }
  }
  return index;
}

template <typename ReadField>
bool read_record_members(Reader& reader, const RecordShape& shape, ReadField& read_field) {
  std::uint32_t seen = 0;
  bool first = true;
  for (;;) {
    const Reader::Step step = reader.next_member(first);
    if (step == Reader::Step::Failed) {
      return false;
    }
    if (step == Reader::Step::End) {
      break;
    }
    std::string_view key;
    if (!reader.read_string(key)) {
      return false;
    }
    const std::size_t field = find_field(shape.fields, key);
    if (field == shape.fields.size()) {
      // Not a key of the record: read through and dropped, at any depth.
      if (!reader.read_member(key, [](Reader& r) { return r.skip_value(); })) {
        return false;
      }
      continue;
    }
    const std::uint32_t bit = std::uint32_t{1} << field;
    if ((seen & bit) != 0) {
      return reader.fail_record(fmt::format("duplicate field `{}`", shape.fields[field].name));
    }
    seen |= bit;
    if (!reader.read_member(shape.fields[field].name,
                            [&](Reader& r) { return read_field(r, field); })) {
      return false;
    }
  }
  for (std::size_t field = 0; field < shape.fields.size(); ++field) {
    if (shape.fields[field].required && (seen & (std::uint32_t{1} << field)) == 0) {
      return reader.fail_record(fmt::format("missing field `{}`", shape.fields[field].name));
    }
  }
  return true;
}

template <typename ReadField>
bool read_record_elements(Reader& reader, const RecordShape& shape, ReadField& read_field) {
  bool first = true;
  for (std::size_t field = 0; field < shape.fields.size(); ++field) {
    const Reader::Step step = reader.next_element(first);
    if (step == Reader::Step::Failed) {
      return false;
    }
    if (step == Reader::Step::End) {
      return reader.fail_record(
          fmt::format("invalid length {}, expected {}", field, shape.count_text));
    }
    reader.push_index(field);
    const bool ok = read_field(reader, field);
    reader.pop_path();
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

// Reads one record at the next token. |read_field| (bool(Reader&, size_t))
// reads the value of the field at that position in |shape.fields|, with the
// cursor before it. Errors about the record as a whole (missing, repeated
// key, too few elements) name the record's path and stand where the reader
// stopped once it had tried to close the record.
template <typename ReadField>
[[nodiscard]] bool read_record(Reader& reader, const RecordShape& shape, ReadField read_field) {
  const int next = reader.peek_token();
  if (next == '{' || next == '[') {
    if (!reader.enter()) {
      return false;
    }
    reader.advance();
    if (next == '{') {
      if (!detail::read_record_members(reader, shape, read_field)) {
        reader.settle_object();
        return false;
      }
      reader.leave();
      return reader.end_object();
    }
    if (!detail::read_record_elements(reader, shape, read_field)) {
      reader.settle_array();
      return false;
    }
    reader.leave();
    return reader.end_array();
  }
  if (next == Reader::END) {
    return reader.fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  return reader.fail_invalid_type(shape.expected);
}

// Null (absent) or a value read by |read| (bool(Reader&, T&)).
template <typename T, typename Read>
[[nodiscard]] bool read_optional(Reader& reader, std::optional<T>& out, Read read) {
  bool was_null = false;
  if (!reader.read_null(was_null)) {
    return false;
  }
  if (was_null) {
    out.reset();
    return true;
  }
  return read(reader, out.emplace());
}

}  // namespace quellmar::json
