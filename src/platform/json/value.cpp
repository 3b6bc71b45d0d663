// The generic JSON value.
#include "platform/json/value.hpp"

#include <bit>

#include "platform/json/writer.hpp"

namespace quellmar::json {
namespace detail {
namespace {

constexpr std::uint64_t INLINE_UNSIGNED_END = std::uint64_t{1} << 60;
constexpr std::int64_t INLINE_SIGNED_MIN = -(std::int64_t{1} << 59);

}  // namespace

std::uint64_t store_string(std::string& strings, std::string_view text) {
  const std::uint64_t offset = strings.size();
  std::uint64_t length = text.size();
  do {
    const auto low = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    strings.push_back(static_cast<char>(length != 0 ? (low | 0x80) : low));
  } while (length != 0);
  strings.append(text);
  return word(Tag::String, offset);
}

std::string_view load_string(const char* strings, std::uint64_t offset) noexcept {
  const char* at = strings + offset;
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      break;
    }
  }
  return {at, length};
}

Words number_words(std::uint64_t value) noexcept {
  if (value < INLINE_UNSIGNED_END) {
    return {word(Tag::Unsigned, value), 0};
  }
  return {word(Tag::UnsignedWide), value};
}

Words number_words(std::int64_t value) noexcept {
  if (value >= INLINE_SIGNED_MIN) {
    return {word(Tag::Signed, static_cast<std::uint64_t>(value)), 0};
  }
  return {word(Tag::SignedWide), static_cast<std::uint64_t>(value)};
}

Words number_words(double value) noexcept {
  // Most decimals people write (0.5, 2.25, 1e9) end in zero bits, so their
  // bits hold the tag in place.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if ((bits & TAG_MASK) == 0) {
    return {bits | static_cast<std::uint64_t>(Tag::Float), 0};
  }
  return {word(Tag::FloatWide), bits};
}

void append_scalar(std::vector<std::uint64_t>& tape, const Words& words) {
  tape.push_back(words[0]);
  if (extent(words.data()) == 2) {
    tape.push_back(words[1]);
  }
}

}  // namespace detail

using detail::Tag;

Kind ValueRef::kind() const noexcept {
  switch (detail::tag_of(*at_)) {
    case Tag::Null:
      return Kind::Null;
    case Tag::False:
    case Tag::True:
      return Kind::Boolean;
    case Tag::Unsigned:
    case Tag::UnsignedWide:
      return Kind::Unsigned;
    case Tag::Signed:
    case Tag::SignedWide:
      return Kind::Signed;
    case Tag::Float:
    case Tag::FloatWide:
      return Kind::Float;
    case Tag::String:
      return Kind::String;
    case Tag::Array:
      return Kind::Array;
    case Tag::Object:
      return Kind::Object;
  }
  return Kind::Null;
}

std::optional<bool> ValueRef::as_bool() const noexcept {
  const Tag tag = detail::tag_of(*at_);
  if (tag == Tag::True || tag == Tag::False) {
    return tag == Tag::True;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ValueRef::as_u64() const noexcept {
  switch (detail::tag_of(*at_)) {
    case Tag::Unsigned:
      return detail::payload_of(*at_);
    case Tag::UnsignedWide:
      return at_[1];
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> ValueRef::as_i64() const noexcept {
  switch (detail::tag_of(*at_)) {
    case Tag::Signed:
      // The arithmetic shift brings the sign back.
      return static_cast<std::int64_t>(*at_) >> detail::TAG_BITS;
    case Tag::SignedWide:
      return static_cast<std::int64_t>(at_[1]);
    default:
      return std::nullopt;
  }
}

std::optional<double> ValueRef::as_f64() const noexcept {
  switch (detail::tag_of(*at_)) {
    case Tag::Float:
      return std::bit_cast<double>(*at_ & ~detail::TAG_MASK);
    case Tag::FloatWide:
      return std::bit_cast<double>(at_[1]);
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> ValueRef::as_string() const noexcept {
  if (detail::tag_of(*at_) != Tag::String) {
    return std::nullopt;
  }
  return detail::load_string(strings_, detail::payload_of(*at_));
}

std::optional<ValueRef> ValueRef::find(std::string_view key) const noexcept {
  if (detail::tag_of(*at_) != Tag::Object) {
    return std::nullopt;
  }
  std::optional<ValueRef> found;
  const std::uint64_t* const end = at_ + detail::payload_of(*at_);
  for (const std::uint64_t* member = at_ + 1; member != end;) {
    const std::uint64_t* value = member + 1;
    if (detail::load_string(strings_, detail::payload_of(*member)) == key) {
      found = ValueRef(value, strings_);
    }
    member = value + detail::extent(value);
  }
  return found;
}

Value::Value(double value) noexcept : head_(detail::number_words(value)) {}

Value::Value(const Value& other)
    : head_(other.head_), tape_(other.tape_ ? std::make_unique<Tape>(*other.tape_) : nullptr) {}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::Tape& Value::tape() {
  if (!tape_) {
    tape_ = std::make_unique<Tape>();
  }
  return *tape_;
}

Value::Value(std::string_view value) {
  Tape& own = tape();
  own.words.push_back(detail::store_string(own.strings, value));
}

void Value::append(const Value& value) {
  const ValueRef source = value.ref();
  const std::uint64_t* const begin = source.words();
  const std::uint64_t* const end = begin + detail::extent(begin);
  Tape& own = tape();
  const std::uint64_t base = own.strings.size();
  if (value.tape_) {
    own.strings.append(value.tape_->strings);
  }
  // Every String word moves by the strings that stood before; a wide
  // number's second word is data, not a word to look at.
  for (const std::uint64_t* at = begin; at != end; ++at) {
    const Tag tag = detail::tag_of(*at);
    if (tag == Tag::String) {
      own.words.push_back(detail::word(Tag::String, detail::payload_of(*at) + base));
      continue;
    }
    own.words.push_back(*at);
    if (tag == Tag::UnsignedWide || tag == Tag::SignedWide || tag == Tag::FloatWide) {
      own.words.push_back(*++at);
    }
  }
}

Value::Value(const Array& elements) {
  Tape& own = tape();
  own.words.push_back(0);
  for (const Value& element : elements) {
    append(element);
  }
  own.words[0] = detail::word(Tag::Array, own.words.size());
}

Value::Value(const Object& members) {
  Tape& own = tape();
  own.words.push_back(0);
  for (const auto& [key, member] : members) {
    own.words.push_back(detail::store_string(own.strings, key));
    append(member);
  }
  own.words[0] = detail::word(Tag::Object, own.words.size());
}

bool operator==(const Value& left, const Value& right) {
  return to_string(left) == to_string(right);
}

}  // namespace quellmar::json
