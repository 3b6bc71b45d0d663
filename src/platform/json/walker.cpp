// The walker: one loop that reads through a whole value, at any depth and
// without recursion, and hands what it reads to what keeps it: a generic
// value's tape (read_value), nothing but every check (check_value), or
// nothing but the form (skip_value).
#include <array>
#include <type_traits>
#include <vector>

#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"

namespace quellmar::json {

using detail::is_digit;

bool Reader::skip_value(std::string_view& bytes) {
  (void)peek_token();
  const std::size_t start = index_;
  if (!skip_value()) {
    return false;
  }
  bytes = text_.substr(start, index_ - start);
  return true;
}

namespace detail {

// Writes the tape of a value as the reader goes: scalars as they come, the
// head word of an array or object once its end is read.
class TapeBuilder {
 public:
  // Makes |value| an empty tape to be written.
  explicit TapeBuilder(Value& value) : TapeBuilder(fresh_tape(value)) {}

  void null() { words_.push_back(word(Tag::Null)); }
  void boolean(bool value) { words_.push_back(word(value ? Tag::True : Tag::False)); }
  void number(const Number& number) {
    switch (number.form) {
      case Number::Form::Unsigned:
        append_scalar(words_, number_words(number.u));
        break;
      case Number::Form::Signed:
        append_scalar(words_, number_words(number.i));
        break;
      case Number::Form::Float:
        append_scalar(words_, number_words(number.f));
        break;
    }
  }
  void string(std::string_view text) { words_.push_back(strings_.store(text)); }
  void key(std::string_view text) { string(text); }
  [[nodiscard]] std::size_t open() {
    words_.push_back(0);
    return words_.size() - 1;
  }
  void close_array(std::size_t head) { close(head, Tag::Array); }
  void close_object(std::size_t head) { close(head, Tag::Object); }

  // A value read whole is held for as long as its request: the room left
  // over by the words' doubling and by the last block of strings is given
  // back when it is large.
  void finish() {
    if (words_.capacity() - words_.size() > words_.size() / 4) {
      words_.shrink_to_fit();
    }
    strings_.trim();
  }

 private:
  explicit TapeBuilder(Value::Tape& tape) : words_(tape.words), strings_(tape.strings) {}
  static Value::Tape& fresh_tape(Value& value) {
    value = Value();
    return value.tape();
  }

  void close(std::size_t head, Tag tag) { words_[head] = word(tag, words_.size() - head); }

  std::vector<std::uint64_t>& words_;
  Strings& strings_;
};

}  // namespace detail

namespace {

// For values that are checked fully and not kept.
struct Discard {
  void null() {}
  void boolean(bool) {}
  void number(const Number&) {}
  void string(std::string_view) {}
  void key(std::string_view) {}
  [[nodiscard]] std::size_t open() { return 0; }
  void close_array(std::size_t) {}
  void close_object(std::size_t) {}
};

// For values that are only read through: their form is checked, not their
// strings' UTF-8 nor their numbers' range; they may nest to any depth, and
// their failures name no path.
struct FormOnly : Discard {};

// The kinds of the arrays and objects open around the walker, innermost
// last: as deep as a checked value may nest in place, deeper (only a value
// read through goes there) a bit a level.
class OpenKinds {
 public:
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool object() const noexcept { return innermost_; }
  void push(bool object) {
    if (size_ != 0) {
      if (size_ <= IN_PLACE) {
        in_place_[size_ - 1] = innermost_;
      } else {
        deeper_.push_back(innermost_);
      }
    }
    innermost_ = object;
    ++size_;
  }
  void pop() noexcept {
    if (--size_ == 0) {
      return;
    }
    if (size_ <= IN_PLACE) {
      innermost_ = in_place_[size_ - 1];
    } else {
      innermost_ = deeper_.back();
      deeper_.pop_back();
    }
  }

 private:
  // The levels outside the innermost one.
  static constexpr std::size_t IN_PLACE = Reader::MAX_DEPTH;
  std::array<bool, IN_PLACE> in_place_;
  std::vector<bool> deeper_;
  bool innermost_ = false;
  std::size_t size_ = 0;
};

}  // namespace

// One value, without recursion: each value at the cursor is read, then the
// cursor steps to the next item of the innermost open array or object,
// closing each that ends there. A checked value's depth is bounded by
// enter(), so its heads and positions fit arrays of that depth.
template <typename Keep>
bool Reader::walk(Keep& out) {
  constexpr bool form_only = std::is_same_v<Keep, FormOnly>;
  // After a comma, what stands instead of the next item: read through, the
  // first byte that cannot start it.
  constexpr AfterComma after_element =
      form_only ? AfterComma{SyntaxError::ExpectedSomeValue, SyntaxError::EofWhileParsingValue}
                : AFTER_COMMA;
  constexpr AfterComma after_member =
      form_only ? AfterComma{SyntaxError::KeyMustBeAString, SyntaxError::EofWhileParsingObject}
                : AFTER_COMMA;
  OpenKinds open;
  [[maybe_unused]] std::array<std::size_t, MAX_DEPTH + 1> heads;
  [[maybe_unused]] std::array<std::size_t, MAX_DEPTH + 1> indices;
  for (;;) {
    const int next = peek_token();
    bool opened = false;
    switch (next) {
      case END:
        return fail_peeked(SyntaxError::EofWhileParsingValue);
      case 'n':
        out.null();
        if (!read_keyword(next)) {
          return false;
        }
        break;
      case 't':
      case 'f':
        out.boolean(next == 't');
        if (!read_keyword(next)) {
          return false;
        }
        break;
      case '"':
        if constexpr (form_only) {
          if (!skip_string()) {
            return false;
          }
        } else {
          std::string_view text;
          if (!read_string(text)) {
            return false;
          }
          out.string(text);
        }
        break;
      case '[':
      case '{':
        if constexpr (!form_only) {
          if (!enter()) {
            return false;
          }
          heads[open.size()] = out.open();
          indices[open.size()] = 0;
        }
        advance();
        open.push(next == '{');
        opened = true;
        break;
      default:
        if (next != '-' && !is_digit(next)) {
          return fail_peeked(SyntaxError::ExpectedSomeValue);
        }
        if constexpr (form_only) {
          if (!skip_number()) {
            return false;
          }
        } else {
          Number number;
          if (!read_number(number)) {
            return false;
          }
          out.number(number);
        }
        break;
    }

    // To the next item, closing every array and object that ends here.
    bool first = opened;
    for (;;) {
      if (open.empty()) {
        return true;
      }
      const std::size_t level = open.size() - 1;
      const bool object = open.object();
      if constexpr (!form_only) {
        if (!first) {
          pop_path();  // of the item just read
        }
      }
      int at = 0;
      const Step step = object ? next_item(first, '}', SyntaxError::EofWhileParsingObject,
                                           SyntaxError::ExpectedObjectCommaOrEnd, after_member, at)
                               : next_item(first, ']', SyntaxError::EofWhileParsingList,
                                           SyntaxError::ExpectedListCommaOrEnd, after_element, at);
      if (step == Step::Failed) {
        return false;
      }
      if (step == Step::End) {
        if constexpr (!form_only) {
          leave();
          if (object) {
            out.close_object(heads[level]);
          } else {
            out.close_array(heads[level]);
          }
        }
        advance();
        open.pop();
        first = false;
        continue;
      }
      if (!object) {
        if constexpr (!form_only) {
          push_index(indices[level]++);
        }
        break;
      }
      if (at != '"') {
        return fail_peeked(SyntaxError::KeyMustBeAString);
      }
      if constexpr (form_only) {
        if (!skip_string() || !member_colon()) {
          return false;
        }
      } else {
        std::string_view key;
        if (!read_string(key)) {
          return false;
        }
        // Stored before the value is read: the key's view ends with the next
        // string.
        out.key(key);
        if (!member_colon()) {
          return false;
        }
        // The key joins the path once its colon is read.
        push_key(key);
      }
      break;
    }
  }
}

bool Reader::skip_value() {
  FormOnly form_only;
  return walk(form_only);
}

bool Reader::read_value(Value& out) {
  detail::TapeBuilder builder(out);
  if (!walk(builder)) {
    out = Value();
    return false;
  }
  builder.finish();
  return true;
}

bool Reader::check_value(std::string_view& bytes) {
  (void)peek_token();
  const std::size_t start = index_;
  Discard discard;
  if (!walk(discard)) {
    return false;
  }
  bytes = text_.substr(start, index_ - start);
  return true;
}

std::expected<Value, Error> parse(std::string_view text) {
  Reader reader(text);
  Value value;
  if (!reader.read_value(value)) {
    return std::unexpected(reader.take_error(false));
  }
  if (reader.peek_token() != Reader::END) {
    reader.fail_peeked(SyntaxError::TrailingCharacters);
    return std::unexpected(reader.take_error(false));
  }
  return value;
}

}  // namespace quellmar::json
