// The generic JSON value: what `parameters` and the classification reply hold.
//
// Numbers keep the form they were read in (unsigned, signed or float), and an
// object holds one value per key, its keys in ascending byte order (a
// repeated key keeps its last value).
//
// A value is one flat tape of 8-byte words, one word for each scalar (two for
// a number that does not fit 60 bits), one at the head of each array or
// object giving its length in words, with the bytes of every string and key
// in a few large blocks beside it. A large value read from a request
// therefore costs a few times its text, not a heap block per element. Objects keep their
// members in the order they were read; the key order and the last-wins rule
// are applied where members are looked up and written.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmar::json {

class Value;

// What a value is built from in code: arrays of values and objects by key.
using Array = std::vector<Value>;
// std::string compares as unsigned bytes, so iteration is ascending byte order
// of the UTF-8 keys; std::less<> allows lookups by string_view.
using Object = std::map<std::string, Value, std::less<>>;

// The kinds of a value.
enum class Kind : std::uint8_t {
  Null,      // null
  Boolean,   // true or false
  Unsigned,  // a non-negative integer that fits 64 bits
  Signed,    // a negative integer that fits 64 bits
  Float,     // every other number
  String,    // UTF-8 text
  Array,     // ordered values
  Object,    // key-value pairs, keys sorted
};

namespace detail {

// The tag in the low four bits of each tape word.
enum class Tag : std::uint8_t {
  Null,          // null
  False,         // false
  True,          // true
  Unsigned,      // an unsigned integer below 2^60 in the upper 60 bits
  UnsignedWide,  // an unsigned integer in the next word
  Signed,        // a signed integer from -2^59 in the upper 60 bits
  SignedWide,    // a signed integer in the next word
  Float,         // a double whose low four bits are zero, in place
  FloatWide,     // a double in the next word
  String,        // where a string is in the strings (see Strings): a varint length, then its bytes
  Array,         // the words of the array, this one included, in the upper 60 bits
  Object,        // as Array; members are a String word (the key) and a value
};

inline constexpr unsigned TAG_BITS = 4;
inline constexpr std::uint64_t TAG_MASK = 0xF;

constexpr std::uint64_t word(Tag tag, std::uint64_t payload = 0) noexcept {
  return (payload << TAG_BITS) | static_cast<std::uint64_t>(tag);
}
constexpr Tag tag_of(std::uint64_t word) noexcept {
  return static_cast<Tag>(word & TAG_MASK);
}
constexpr std::uint64_t payload_of(std::uint64_t word) noexcept {
  return word >> TAG_BITS;
}
// The words that the value starting at |at| takes.
constexpr std::size_t extent(const std::uint64_t* at) noexcept {
  switch (tag_of(*at)) {
    case Tag::UnsignedWide:
    case Tag::SignedWide:
    case Tag::FloatWide:
      return 2;
    case Tag::Array:
    case Tag::Object:
      return static_cast<std::size_t>(payload_of(*at));
    default:
      return 1;
  }
}

// The bytes of every string and key of one tape, in blocks that stay where
// they are once written: storing more never copies what is stored, nor
// touches its pages again. One doubling buffer would copy the whole text at
// every doubling and fault its fresh pages in each time, which costs more
// than the reading itself for a value of a few MiB. Blocks grow from small
// (a classification reply takes one of a few hundred bytes) to a fixed size;
// a long string takes a block of its own.
class Strings {
 public:
  Strings() = default;
  Strings(const Strings& other);
  Strings(Strings&&) noexcept = default;
  Strings& operator=(const Strings& other);
  Strings& operator=(Strings&&) noexcept = default;
  ~Strings() = default;

  // Stores |text| as a varint length and its bytes; gives the String word
  // that names it.
  [[nodiscard]] std::uint64_t store(std::string_view text);
  // The string that the payload of a String word names.
  [[nodiscard]] std::string_view load(std::uint64_t payload) const noexcept;
  // Takes copies of |other|'s blocks after this one's; gives what to add to
  // the payload of each String word of |other| to name the same string here.
  [[nodiscard]] std::uint64_t append(const Strings& other);
  // Gives back the room left in the block being filled, when it is large.
  void trim();

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;  // bytes written
    std::size_t capacity = 0;
  };
  // Makes a block of |capacity| bytes; gives its index.
  std::size_t add_block(std::size_t capacity);

  std::vector<Block> blocks_;
  // The block that small strings go to, or none yet.
  std::size_t open_ = SIZE_MAX;
};

// The string that a String word's |payload| names in |strings|.
inline std::string_view load_string(const Strings* strings, std::uint64_t payload) noexcept {
  return strings->load(payload);
}

// The one or two words of a number (the second unused for one).
using Words = std::array<std::uint64_t, 2>;
[[nodiscard]] Words number_words(std::uint64_t value) noexcept;
[[nodiscard]] Words number_words(std::int64_t value) noexcept;
[[nodiscard]] Words number_words(double value) noexcept;
void append_scalar(std::vector<std::uint64_t>& tape, const Words& words);

class TapeBuilder;

}  // namespace detail

// One value inside a Value's tape: valid while that Value lives unchanged.
class ValueRef {
 public:
  // The value at |at| of a tape whose strings are |strings|.
  ValueRef(const std::uint64_t* at, const detail::Strings* strings) noexcept
      : at_(at), strings_(strings) {}

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }

  // Each accessor gives the held value when it is of that kind, else nothing.
  [[nodiscard]] std::optional<bool> as_bool() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept;
  [[nodiscard]] std::optional<double> as_f64() const noexcept;
  [[nodiscard]] std::optional<std::string_view> as_string() const noexcept;

  // The member |key| of an object (its last, when the key was repeated), or
  // nothing when this is no object or has no such key.
  [[nodiscard]] std::optional<ValueRef> find(std::string_view key) const noexcept;

  // The tape words of this value and the strings they name.
  [[nodiscard]] const std::uint64_t* words() const noexcept { return at_; }
  [[nodiscard]] const detail::Strings* strings() const noexcept { return strings_; }

 private:
  const std::uint64_t* at_;
  const detail::Strings* strings_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  Value(bool value) noexcept         // NOLINT(google-explicit-constructor)
      : head_{detail::word(value ? detail::Tag::True : detail::Tag::False), 0} {}
  Value(double value) noexcept;                                        // NOLINT
  Value(std::string_view value);                                       // NOLINT
  Value(const std::string& value) : Value(std::string_view(value)) {}  // NOLINT
  Value(const char* value) : Value(std::string_view(value)) {}         // NOLINT
  Value(const Array& elements);                                        // NOLINT
  Value(const Object& members);                                        // NOLINT

  // Integers take the form a reader would give them: unsigned when not
  // negative, signed otherwise.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T value)
  noexcept {  // NOLINT(google-explicit-constructor)
    if constexpr (std::signed_integral<T>) {
      if (value < 0) {
        head_ = detail::number_words(static_cast<std::int64_t>(value));
        return;
      }
    }
    head_ = detail::number_words(static_cast<std::uint64_t>(value));
  }

  Value(const Value& other);
  // A value moved from is null, unless it was a scalar without a string.
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept = default;
  ~Value() = default;

  [[nodiscard]] ValueRef ref() const noexcept {
    return tape_ ? ValueRef(tape_->words.data(), &tape_->strings) : ValueRef(head_.data(), nullptr);
  }

  [[nodiscard]] Kind kind() const noexcept { return ref().kind(); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }
  [[nodiscard]] std::optional<bool> as_bool() const noexcept { return ref().as_bool(); }
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const noexcept { return ref().as_u64(); }
  [[nodiscard]] std::optional<std::int64_t> as_i64() const noexcept { return ref().as_i64(); }
  [[nodiscard]] std::optional<double> as_f64() const noexcept { return ref().as_f64(); }
  // Valid while this value lives unchanged.
  [[nodiscard]] std::optional<std::string_view> as_string() const noexcept {
    return ref().as_string();
  }
  [[nodiscard]] std::optional<ValueRef> find(std::string_view key) const noexcept {
    return ref().find(key);
  }

  // Equal when both write the same JSON text.
  friend bool operator==(const Value& left, const Value& right);

 private:
  friend class detail::TapeBuilder;

  // Appends |value|'s words, its strings copied after this one's.
  void append(const Value& value);

  struct Tape {
    std::vector<std::uint64_t> words;
    detail::Strings strings;
  };
  // The tape, made empty when there is none yet.
  Tape& tape();

  // A scalar that needs no string sits in |head_| without a tape; every other
  // value is in |tape_|, so that a value costs 24 bytes where it is a member.
  detail::Words head_{detail::word(detail::Tag::Null), 0};
  std::unique_ptr<Tape> tape_;
};

}  // namespace quellmar::json
