// The generic JSON value: what `parameters` and the classification reply hold.
//
// Numbers keep the form they were read in (unsigned, signed or float), and an
// object holds one value per key, its keys in ascending byte order.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellmar::json {

class Value;

using Array = std::vector<Value>;
// std::string compares as unsigned bytes, so iteration is ascending byte order
// of the UTF-8 keys; std::less<> allows lookups by string_view.
using Object = std::map<std::string, Value, std::less<>>;

// The kinds of a value, in the order of Value::Storage's alternatives.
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

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object>;

  Value() noexcept : storage_(nullptr) {}
  Value(std::nullptr_t) noexcept : storage_(nullptr) {}     // NOLINT(google-explicit-constructor)
  Value(bool value) noexcept : storage_(value) {}           // NOLINT(google-explicit-constructor)
  Value(double value) noexcept : storage_(value) {}         // NOLINT(google-explicit-constructor)
  Value(std::string value) : storage_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Value(std::string_view value) : storage_(std::string(value)) {}  // NOLINT
  Value(const char* value) : storage_(std::string(value)) {}       // NOLINT
  Value(Array value) : storage_(std::move(value)) {}               // NOLINT
  Value(Object value) : storage_(std::move(value)) {}              // NOLINT

  // Integers take the form a reader would give them: unsigned when not
  // negative, signed otherwise.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T value)
  noexcept {  // NOLINT(google-explicit-constructor)
    if constexpr (std::signed_integral<T>) {
      if (value < 0) {
        storage_ = static_cast<std::int64_t>(value);
        return;
      }
    }
    storage_ = static_cast<std::uint64_t>(value);
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::Null; }

  // Each accessor gives the held value when it is of that kind, else null.
  [[nodiscard]] const bool* as_bool() const noexcept { return std::get_if<bool>(&storage_); }
  [[nodiscard]] const std::uint64_t* as_u64() const noexcept {
    return std::get_if<std::uint64_t>(&storage_);
  }
  [[nodiscard]] const std::int64_t* as_i64() const noexcept {
    return std::get_if<std::int64_t>(&storage_);
  }
  [[nodiscard]] const double* as_f64() const noexcept { return std::get_if<double>(&storage_); }
  [[nodiscard]] const std::string* as_string() const noexcept {
    return std::get_if<std::string>(&storage_);
  }
  [[nodiscard]] const Array* as_array() const noexcept { return std::get_if<Array>(&storage_); }
  [[nodiscard]] const Object* as_object() const noexcept { return std::get_if<Object>(&storage_); }
  [[nodiscard]] Array* as_array() noexcept { return std::get_if<Array>(&storage_); }
  [[nodiscard]] Object* as_object() noexcept { return std::get_if<Object>(&storage_); }

  // The member |key| of an object, or null when this is no object or has no
  // such key.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;

  [[nodiscard]] const Storage& storage() const noexcept { return storage_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage storage_;
};

}  // namespace quellmar::json
