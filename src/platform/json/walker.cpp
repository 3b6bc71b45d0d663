// The walker: reads through one whole value, keeping it as a generic value,
// checking it fully and keeping nothing, or only checking its form.
#include <vector>

#include "platform/json/number.hpp"
#include "platform/json/reader.hpp"

namespace quellmar::json {

using detail::is_digit;

// ---------------------------------------------------------------------------
// Skipping

bool Reader::skip_value(std::string_view& bytes) {
  (void)peek_token();
  const std::size_t start = index_;
  if (!skip_value()) {
    return false;
  }
  bytes = text_.substr(start, index_ - start);
  return true;
}

bool Reader::skip_value() {
  // The open arrays and objects below the innermost one, one byte each, so
  // that any depth costs no recursion.
  std::vector<char> outer;
  int enclosing = 0;  // '[' or '{' of the innermost open one, or 0
  for (;;) {
    const int next = peek_token();
    int opened = 0;
    switch (next) {
      case END:
        return fail_peeked(SyntaxError::EofWhileParsingValue);
      case 'n':
      case 't':
      case 'f':
        if (!read_keyword(next)) {
          return false;
        }
        break;
      case '"':
        if (!skip_string()) {
          return false;
        }
        break;
      case '[':
      case '{':
        if (enclosing != 0) {
          outer.push_back(static_cast<char>(enclosing));
          enclosing = 0;
        }
        advance();
        opened = next;
        break;
      default:
        if (next == '-' || is_digit(next)) {
          if (!skip_number()) {
            return false;
          }
          break;
        }
        return fail_peeked(SyntaxError::ExpectedSomeValue);
    }

    bool accept_comma = false;
    int frame = opened;
    if (frame == 0) {
      accept_comma = true;
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!outer.empty()) {
        frame = outer.back();
        outer.pop_back();
      } else {
        return true;
      }
    }

    // Close every array and object that ends here.
    for (;;) {
      const int after = peek_token();
      if (after == ',' && accept_comma) {
        advance();
        break;
      }
      const bool closes = (after == ']' && frame == '[') || (after == '}' && frame == '{');
      if (!closes) {
        if (after == END) {
          return fail_peeked(frame == '[' ? SyntaxError::EofWhileParsingList
                                          : SyntaxError::EofWhileParsingObject);
        }
        if (accept_comma) {
          return fail_peeked(frame == '[' ? SyntaxError::ExpectedListCommaOrEnd
                                          : SyntaxError::ExpectedObjectCommaOrEnd);
        }
        break;
      }
      advance();
      if (outer.empty()) {
        return true;
      }
      frame = outer.back();
      outer.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      const int quote = peek_token();
      if (quote != '"') {
        return fail_peeked(quote == END ? SyntaxError::EofWhileParsingObject
                                        : SyntaxError::KeyMustBeAString);
      }
      if (!skip_string()) {
        return false;
      }
      const int colon = peek_token();
      if (colon != ':') {
        return fail_peeked(colon == END ? SyntaxError::EofWhileParsingObject
                                        : SyntaxError::ExpectedColon);
      }
      advance();
    }
    if (enclosing != 0) {
      outer.push_back(static_cast<char>(enclosing));
    }
    enclosing = frame;
  }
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

// For values that are only checked: keeps nothing.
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

}  // namespace

template <typename Builder>
bool Reader::read_tree(Builder& out) {
  const int next = peek_token();
  switch (next) {
    case END:
      return fail_peeked(SyntaxError::EofWhileParsingValue);
    case 'n':
      out.null();
      return read_keyword(next);
    case 't':
    case 'f':
      out.boolean(next == 't');
      return read_keyword(next);
    case '"': {
      std::string_view text;
      if (!read_string(text)) {
        return false;
      }
      out.string(text);
      return true;
    }
    case '[': {
      if (!enter()) {
        return false;
      }
      advance();
      const std::size_t head = out.open();
      bool first = true;
      for (std::size_t index = 0;; ++index) {
        const Step step = next_element(first);
        if (step == Step::Failed) {
          return false;
        }
        if (step == Step::End) {
          break;
        }
        push_index(index);
        const bool ok = read_tree(out);
        pop_path();
        if (!ok) {
          return false;
        }
      }
      leave();
      out.close_array(head);
      return end_array();
    }
    case '{': {
      if (!enter()) {
        return false;
      }
      advance();
      const std::size_t head = out.open();
      bool first = true;
      for (;;) {
        const Step step = next_member(first);
        if (step == Step::Failed) {
          return false;
        }
        if (step == Step::End) {
          break;
        }
        std::string_view key_text;
        if (!read_string(key_text)) {
          return false;
        }
        // Stored before the value is read: the key's view ends with the next
        // string.
        out.key(key_text);
        if (!read_member(key_text, [&](Reader&) { return read_tree(out); })) {
          return false;
        }
      }
      leave();
      out.close_object(head);
      return end_object();
    }
    default:
      if (next == '-' || is_digit(next)) {
        Number number;
        if (!read_number(number)) {
          return false;
        }
        out.number(number);
        return true;
      }
      return fail_peeked(SyntaxError::ExpectedSomeValue);
  }
}

bool Reader::read_value(Value& out) {
  detail::TapeBuilder builder(out);
  if (!read_tree(builder)) {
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
  if (!read_tree(discard)) {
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
