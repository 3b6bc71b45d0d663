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

// What one walk holds: where what it reads goes, and the arrays and objects
// open around the cursor. A checked value's depth is bounded by enter(), so
// the heads of its open arrays and objects and their next positions fit
// arrays of that depth.
template <typename Keep>
struct Walk {
  static constexpr bool FORM_ONLY = std::is_same_v<Keep, FormOnly>;

  Keep& out;
  OpenKinds open;
  std::array<std::size_t, Reader::MAX_DEPTH + 1> heads;
  std::array<std::size_t, Reader::MAX_DEPTH + 1> positions;
};

}  // namespace

// One value without recursion: each value at the cursor is read, then the
// cursor steps to the next item, closing what ends on the way.
template <typename Keep>
bool Reader::walk(Keep& out) {
  Walk<Keep> walk{out, {}, {}, {}};
  for (;;) {
    bool opened = false;
    if (!walk_value(walk, opened)) {
      return false;
    }
    const Step step = walk_on(walk, opened);
    if (step != Step::Ready) {
      return step == Step::End;
    }
  }
}

// The scalar at the cursor, or the opening of an array or object.
template <typename Walk>
bool Reader::walk_value(Walk& walk, bool& opened) {
  const int next = peek_token();
  switch (next) {
    case END:
      return fail_peeked(SyntaxError::EofWhileParsingValue);
    case 'n':
      walk.out.null();
      return read_keyword(next);
    case 't':
    case 'f':
      walk.out.boolean(next == 't');
      return read_keyword(next);
    case '"':
      if constexpr (Walk::FORM_ONLY) {
        return skip_string();
      } else {
        std::string_view text;
        if (!read_string(text)) {
          return false;
        }
        walk.out.string(text);
        return true;
      }
    case '[':
    case '{':
      if constexpr (!Walk::FORM_ONLY) {
        if (!enter()) {
          return false;
        }
        walk.heads[walk.open.size()] = walk.out.open();
        walk.positions[walk.open.size()] = 0;
      }
      advance();
      walk.open.push(next == '{');
      opened = true;
      return true;
    default:
      if (next != '-' && !is_digit(next)) {
        return fail_peeked(SyntaxError::ExpectedSomeValue);
      }
      if constexpr (Walk::FORM_ONLY) {
        return skip_number();
      } else {
        Number number;
        if (!read_number(number)) {
          return false;
        }
        walk.out.number(number);
        return true;
      }
  }
}

// After a value, or the opening of an array or object when |first|: Ready
// with the cursor on the next item's value, past its key in an object; End
// once the outermost value is closed.
template <typename Walk>
Reader::Step Reader::walk_on(Walk& walk, bool first) {
  // After a comma, what stands instead of the next item: read through, the
  // first byte that cannot start it.
  constexpr AfterComma after_element =
      Walk::FORM_ONLY
          ? AfterComma{SyntaxError::ExpectedSomeValue, SyntaxError::EofWhileParsingValue}
          : AFTER_COMMA;
  constexpr AfterComma after_member =
      Walk::FORM_ONLY
          ? AfterComma{SyntaxError::KeyMustBeAString, SyntaxError::EofWhileParsingObject}
          : AFTER_COMMA;
  for (;;) {
    if (walk.open.empty()) {
      return Step::End;
    }
    const std::size_t level = walk.open.size() - 1;
    const bool object = walk.open.object();
    if constexpr (!Walk::FORM_ONLY) {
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
      return step;
    }
    if (step == Step::Ready) {
      if (!object) {
        if constexpr (!Walk::FORM_ONLY) {
          push_index(walk.positions[level]++);
        }
        return step;
      }
      if (at != '"') {
        fail_peeked(SyntaxError::KeyMustBeAString);
        return Step::Failed;
      }
      return walk_key(walk) ? step : Step::Failed;
    }
    if constexpr (!Walk::FORM_ONLY) {
      leave();
      if (object) {
        walk.out.close_object(walk.heads[level]);
      } else {
        walk.out.close_array(walk.heads[level]);
      }
    }
    advance();
    walk.open.pop();
    first = false;
  }
}

// A member's key and its colon.
template <typename Walk>
bool Reader::walk_key(Walk& walk) {
  if constexpr (Walk::FORM_ONLY) {
    return skip_string() && member_colon();
  } else {
    std::string_view key;
    if (!read_string(key)) {
      return false;
    }
    // Stored before the value is read: the key's view ends with the next
    // string.
    walk.out.key(key);
    if (!member_colon()) {
      return false;
    }
    // The key joins the path once its colon is read.
    push_key(key);
    return true;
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
