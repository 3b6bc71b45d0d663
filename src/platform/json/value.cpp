// The generic JSON value.
#include "platform/json/value.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/json/writer.hpp"

namespace quellmar::json {
namespace detail {
namespace {

// Unsigned integers below 2^60 fit in the 60 bits above the tag: 2^60 - 1 stays in one word, 2^60
// takes a second.
constexpr std::uint64_t INLINE_UNSIGNED_END = std::uint64_t{1} << 60;
// The lowest value that the 60-bit two's-complement payload holds; as_i64 gets the sign back with
// an arithmetic shift.
constexpr std::int64_t INLINE_SIGNED_MIN = -(std::int64_t{1} << 59);

}  // namespace

// A String word's payload: the block's index above OFFSET_BITS, the offset
// in it below.
constexpr unsigned OFFSET_BITS = 40;
// Offsets run up to 2^40 - 1, which is far past the largest block a small string can land in.
constexpr std::uint64_t OFFSET_MASK = (std::uint64_t{1} << OFFSET_BITS) - 1;
// Blocks start small and double up to BLOCK_MAX; a string that would take a
// quarter of that or more gets a block of its own, so that no block wastes
// more than a quarter of its room at its end.
constexpr std::size_t BLOCK_MIN = 256;
// 64 KiB, so strings of 16 KiB or more (varint included) get a block of their own.
constexpr std::size_t BLOCK_MAX = std::size_t{64} << 10;
constexpr std::size_t OWN_BLOCK = BLOCK_MAX / 4;

// Seven bits per byte, so 127 takes 1 byte, 128 takes 2, and 16384 takes 3.
std::size_t varint_size(std::uint64_t value) noexcept {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) {
    ++size;
  }
  return size;
}

// The copy starts with no blocks, so append's base is 0 and every payload names the same string as
// in |other|.
Strings::Strings(const Strings& other) {
  (void)append(other);
  open_ = other.open_;
}

// Built aside and then moved in, so a failed copy leaves *this as it was.
Strings& Strings::operator=(const Strings& other) {
  if (this != &other) {
    Strings copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The bytes are left uninitialised; only the first |size| of them are ever read.
std::size_t Strings::add_block(std::size_t capacity) {
  blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  return blocks_.size() - 1;
}

// Example: the open 256-byte block has 250 bytes used and an 11-byte entry arrives. A new block of
// clamp(512, 256, 65536) = 512 bytes becomes the open one. A 20000-byte string gets a block of
// exactly its size, and |open_| is not moved.
std::uint64_t Strings::store(std::string_view text) {
  const std::size_t needed = varint_size(text.size()) + text.size();
  std::size_t index = open_;
  if (needed >= OWN_BLOCK) {
    index = add_block(needed);
  } else if (index == SIZE_MAX || blocks_[index].capacity - blocks_[index].size < needed) {
    const std::size_t last = index == SIZE_MAX ? 0 : blocks_[index].capacity;
    open_ = index = add_block(std::max(needed, std::clamp(last * 2, BLOCK_MIN, BLOCK_MAX)));
  }
  Block& block = blocks_[index];
  const std::uint64_t offset = block.size;
  char* at = block.bytes.get() + offset;
  std::uint64_t length = text.size();
  // Low seven bits first, with the high bit set while more bytes follow: 300 is written as 0xAC
  // 0x02.
  do {
    const auto low = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    *at++ = static_cast<char>(length != 0 ? (low | 0x80) : low);
  } while (length != 0);
  // An empty view's data may be null, and memcpy must not receive it.
  if (!text.empty()) {
    std::memcpy(at, text.data(), text.size());
  }
  block.size += needed;
  // The payload is the block index shifted above OFFSET_BITS, or'ed with the offset of the varint
  // length.
  return word(Tag::String, (static_cast<std::uint64_t>(index) << OFFSET_BITS) | offset);
}

// Splits the payload the way store built it, then decodes the varint that stands at that offset.
std::string_view Strings::load(std::uint64_t payload) const noexcept {
  const char* at = blocks_[payload >> OFFSET_BITS].bytes.get() + (payload & OFFSET_MASK);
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

// Shifting the block index by the current block count is the same as adding |base| to the payload,
// because offsets stay as they were. |open_| is left unchanged, so the copied blocks never receive
// more strings.
std::uint64_t Strings::append(const Strings& other) {
  const std::uint64_t base = static_cast<std::uint64_t>(blocks_.size()) << OFFSET_BITS;
  blocks_.reserve(blocks_.size() + other.blocks_.size());
  for (const Block& block : other.blocks_) {
    // A copy needs no room beyond what was written: nothing more goes in it.
    Block& copy = blocks_[add_block(block.size)];
    if (block.size != 0) {
      std::memcpy(copy.bytes.get(), block.bytes.get(), block.size);
    }
    copy.size = block.size;
  }
  return base;
}

// Only the open block can have spare room that is worth giving back. Example: size 1000, capacity
// 2048: 1048 > 250, so the block shrinks to 1000. The next store then finds it full and opens a
// block sized from 2 × 1000.
void Strings::trim() {
  if (open_ == SIZE_MAX) {
    return;
  }
  Block& block = blocks_[open_];
  if (block.capacity - block.size > block.size / 4) {
    auto bytes = std::make_unique_for_overwrite<char[]>(block.size);
    if (block.size != 0) {
      std::memcpy(bytes.get(), block.bytes.get(), block.size);
    }
    block.bytes = std::move(bytes);
    block.capacity = block.size;
  }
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

// 0.5 has the bits 0x3FE0000000000000, so its low four bits are free for the Float tag; as_f64
// masks the tag off again.
Words number_words(double value) noexcept {
  // Most decimals people write (0.5, 2.25, 1e9) end in zero bits, so their
  // bits hold the tag in place.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if ((bits & TAG_MASK) == 0) {
    return {bits | static_cast<std::uint64_t>(Tag::Float), 0};
  }
  return {word(Tag::FloatWide), bits};
}

// extent reads the tag of the first word, so the second word is pushed only for the wide forms.
void append_scalar(std::vector<std::uint64_t>& tape, const Words& words) {
  tape.push_back(words[0]);
  if (extent(words.data()) == 2) {
    tape.push_back(words[1]);
  }
}

}  // namespace detail

using detail::Tag;

// Narrow and wide tags give the same kind; the tag values past Object fall through to Null.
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

// Walks every member and keeps the last match, so a repeated key yields its last value. |end|
// comes from the head's payload, which counts the head word itself.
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

// Deep copy: the tape's words and its string blocks are copied together.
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

// |head_| stays Null, and ref() reads the tape from now on.
Value::Value(std::string_view value) {
  Tape& own = tape();
  own.words.push_back(own.strings.store(value));
}

// Array and Object heads are copied unchanged because their payload is a relative length. A source
// that has no tape has no String words either, so a base of 0 is enough.
void Value::append(const Value& value) {
  const ValueRef source = value.ref();
  const std::uint64_t* const begin = source.words();
  const std::uint64_t* const end = begin + detail::extent(begin);
  Tape& own = tape();
  const std::uint64_t base = value.tape_ ? own.strings.append(value.tape_->strings) : 0;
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

// The head starts as a placeholder and is patched once the length is known. For [1, "a"] that
// gives the head, an Unsigned word and a String word, so word(Array, 3).
Value::Value(const Array& elements) {
  Tape& own = tape();
  own.words.push_back(0);
  for (const Value& element : elements) {
    append(element);
  }
  own.words[0] = detail::word(Tag::Array, own.words.size());
}

// Members follow the map's ascending key order, and each key's String word comes directly before
// its value.
Value::Value(const Object& members) {
  Tape& own = tape();
  own.words.push_back(0);
  for (const auto& [key, member] : members) {
    own.words.push_back(own.strings.store(key));
    append(member);
  }
  own.words[0] = detail::word(Tag::Object, own.words.size());
}

// Equality follows whatever the writer prints, so two values that write the same text compare
// equal.
bool operator==(const Value& left, const Value& right) {
  return to_string(left) == to_string(right);
}

}  // namespace quellmar::json
