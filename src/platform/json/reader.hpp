// The JSON reader: a cursor straight over the bytes that everything JSON in
// the system goes through.
//
// It reads values the way the records need them (a string, a u32, a list, a
// record) without building a tree, and raises errors with a reason, a kind,
// the position the reader stood at and the path of the value being read.
// Positions follow one rule: the column counts the bytes of the line that the
// reader had consumed, where a byte that was looked at to raise an error
// counts as consumed.
//
// Every fallible member returns false once it has recorded the error; the
// first error is kept and taken with take_error(). A reader that failed must
// not be used further except to settle and take its error.
//
// The reader is built in three layers, one file each: the cursor with its
// depth, path and errors (cursor.cpp, the steps of every value inline
// below); the scalars, strings and numbers read for their value or read
// through by one scanner each (scalars.cpp, with number.hpp's grammar); and
// the walker, which reads one whole value and hands it to what keeps it
// (walker.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace quellmar::json {

namespace detail {
struct NumberScan;
}  // namespace detail

// The reader's own reasons, all of the syntax kind.
enum class SyntaxError : std::uint8_t {
  EofWhileParsingList,       // the text ended inside an array
  EofWhileParsingObject,     // the text ended inside an object
  EofWhileParsingString,     // the text ended inside a string
  EofWhileParsingValue,      // the text ended where a value should start or go on
  ExpectedColon,             // a key not followed by ":"
  ExpectedListCommaOrEnd,    // an array element not followed by "," or "]"
  ExpectedObjectCommaOrEnd,  // an object member not followed by "," or "}"
  ExpectedSomeIdent,         // a word that starts like true, false or null but is none
  ExpectedSomeValue,         // a byte that starts no value
  ExpectedDoubleQuote,       // a string expected
  InvalidEscape,             // a backslash escape that JSON does not have
  InvalidNumber,             // a malformed number
  NumberOutOfRange,          // a number beyond the 64-bit float range
  InvalidUnicodeCodePoint,   // a string that is not valid UTF-8
  ControlCharacterInString,  // a raw byte below 0x20 inside a string
  KeyMustBeAString,          // an object key that is not a string
  TrailingComma,             // "," right before "]" or "}"
  TrailingCharacters,        // more after a value than its reading allows
  RecursionLimitExceeded,    // an array or object at the 128th level
};

[[nodiscard]] std::string_view to_string(SyntaxError error) noexcept;

// A number in the form it was read in.
struct Number {
  enum class Form : std::uint8_t { Unsigned, Signed, Float };
  Form form = Form::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// What was found, for "invalid type" and "invalid value" reasons: "null",
// "boolean `true`", "integer `-1`", "floating point `256.0`",
// "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe(const Number& number);
[[nodiscard]] std::string describe_string(std::string_view text);

class Reader {
 public:
  static constexpr int END = -1;
  // Arrays and objects may nest this deep; one more level fails.
  static constexpr int MAX_DEPTH = 127;

  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // Starts over on |text| as a new reader would, keeping the buffers that
  // earlier readings grew.
  void restart(std::string_view text) noexcept;

  // --- The cursor.
  // The byte at the cursor, or END.
  [[nodiscard]] int peek() const noexcept {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : END;
  }
  // Skips blanks, tabs, line feeds and carriage returns, then peeks.
  [[nodiscard]] int peek_token() noexcept;
  void advance() noexcept { ++index_; }
  [[nodiscard]] std::size_t offset() const noexcept { return index_; }

  // --- Errors. Each records the error (unless one is recorded already) and
  // returns false.
  // At the bytes consumed so far.
  bool fail(SyntaxError error);
  // With the byte at the cursor counted as consumed.
  bool fail_peeked(SyntaxError error);
  // A data error at the bytes consumed so far.
  bool fail_data(std::string reason);
  // A data error that concerns a record as a whole; its position is fixed by
  // settle_object() or settle_array() of the record that encloses it.
  bool fail_record(std::string reason);
  // "invalid type: <what is at the cursor>, expected <expected>": reads the
  // scalar at the cursor to describe it (its own syntax errors win).
  bool fail_invalid_type(std::string_view expected);

  // A record failure whose raising waits for the end of its record: it
  // takes the current path and the position that settle_object() would give
  // it now, and the reader goes on as if nothing had failed. The reader must
  // not have failed.
  class HeldFailure;
  [[nodiscard]] HeldFailure hold_record(std::string reason);
  // Records |held| as the failure, in place of any failure recorded since it
  // was held.
  bool fail_held(HeldFailure held);

  [[nodiscard]] bool failed() const noexcept { return failure_.has_value(); }
  // After a failure inside a record that was opened with "{" or "[": gives a
  // record error its position once the record's end has been tried.
  void settle_object() noexcept;
  void settle_array() noexcept;
  // The recorded error. |with_path| false leaves the path out.
  [[nodiscard]] Error take_error(bool with_path = true);

  // --- The path of the value being read.
  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop_path() noexcept { --path_depth_; }

  // --- Nesting: enter() with the cursor on "[" or "{", before advancing.
  [[nodiscard]] bool enter();
  void leave() noexcept { ++remaining_depth_; }

  // --- Structure.
  enum class Step : std::uint8_t { Ready, End, Failed };
  // Inside an array: Ready with the cursor on the next element, End with it
  // on "]" (not consumed).
  [[nodiscard]] Step next_element(bool& first);
  // Inside an object: Ready with the cursor on the next key's opening quote,
  // End with it on "}" (not consumed).
  [[nodiscard]] Step next_member(bool& first);
  // The ":" after a key.
  [[nodiscard]] bool member_colon();
  // The ":" after |key|, then its value read by |read_value| (bool(Reader&)).
  // The key joins the path once its colon is read: a failure between the
  // key's closing quote and its value concerns the enclosing object.
  template <typename ReadValue>
  [[nodiscard]] bool read_member(std::string_view key, ReadValue read_value);
  // The "]" of an array whose elements were all read; a "," followed by more
  // is "trailing characters", by "]" "trailing comma".
  [[nodiscard]] bool end_array();
  // The "}" of an object whose members were all read.
  [[nodiscard]] bool end_object();

  // --- Scalars, each with the cursor on its first byte.
  // A string; the view is valid until the next read_string. Checks escapes,
  // control bytes and UTF-8.
  [[nodiscard]] bool read_string(std::string_view& out);
  // A number by its form: unsigned and signed integers that fit 64 bits,
  // floats otherwise (also -0).
  [[nodiscard]] bool read_number(Number& out);
  // The rest of a literal whose first byte was consumed ("ull" of null).
  [[nodiscard]] bool read_literal(std::string_view rest);
  // Reads through one value of any kind, checking only that it is
  // well-formed; without a nesting limit and without recursion. |bytes|
  // views the value in the text.
  [[nodiscard]] bool skip_value();
  [[nodiscard]] bool skip_value(std::string_view& bytes);
  // Reads through one value with every check of read_value (escapes, UTF-8,
  // number range, nesting limit, the path of a failure) and keeps nothing but
  // |bytes|, the view of the value in the text.
  [[nodiscard]] bool check_value(std::string_view& bytes);

  // --- Typed values, each from the next token; wrong kinds fail with
  // "invalid type: ..., expected <text>".
  [[nodiscard]] bool read_text(std::string& out);   // "a string"
  [[nodiscard]] bool read_bool(bool& out);          // "a boolean"
  [[nodiscard]] bool read_u32(std::uint32_t& out);  // "u32", range checked
  [[nodiscard]] bool read_u64(std::uint64_t& out);  // "u64"
  [[nodiscard]] bool read_f32(float& out);          // "f32", any number
  // True with the null consumed when the next token is null.
  [[nodiscard]] bool read_null(bool& was_null);
  // Generic values: a repeated key keeps its last value.
  [[nodiscard]] bool read_value(Value& out);

  // A list of values, each read by |read_element| (bool(Reader&)) with its
  // position on the path. "a sequence" when the value is no array.
  template <typename ReadElement>
  [[nodiscard]] bool read_list(ReadElement read_element);

 private:
  struct Failure {
    ErrorKind kind;
    std::string reason;
    std::size_t index;
    bool settled;
    std::vector<PathSegment> path;
  };
  struct PathFrame {
    bool is_index = false;
    std::size_t index = 0;
    std::string key;
  };

  // The cursor and its errors (cursor.cpp).
  bool record_failure(ErrorKind kind, std::string reason, std::size_t index, bool settled);

  // The scalars (scalars.cpp).
  void skip_string_body_fast() noexcept;
  [[nodiscard]] bool read_string_into(std::string& buffer, std::string_view& out);
  [[nodiscard]] bool skip_string();
  // One string kept (decoded and checked for UTF-8) or read through.
  template <bool Keep>
  [[nodiscard]] bool scan_string(std::string* buffer, std::string_view* out);
  template <bool Decode>
  [[nodiscard]] bool scan_escape();
  [[nodiscard]] bool read_unicode_escape();
  [[nodiscard]] bool read_hex_escape(std::uint32_t& out);
  [[nodiscard]] bool skip_number();
  bool fail_number(const detail::NumberScan& scan, SyntaxError end_of_text);
  // The walker (walker.cpp): one whole value, handed to |out| as it is read
  // (see Discard, FormOnly and TapeBuilder for what each keeps and checks).
  template <typename Keep>
  [[nodiscard]] bool walk(Keep& out);
  template <typename Walk>
  [[nodiscard]] bool walk_value(Walk& walk, bool& opened);
  template <typename Walk>
  [[nodiscard]] Step walk_on(Walk& walk, bool first);
  template <typename Walk>
  [[nodiscard]] bool walk_key(Walk& walk);

  // Structure (cursor.cpp). The reasons when a comma is followed by the
  // close, or by the end of the text.
  struct AfterComma {
    SyntaxError close;
    SyntaxError end;
  };
  static constexpr AfterComma AFTER_COMMA{SyntaxError::TrailingComma,
                                          SyntaxError::EofWhileParsingValue};
  // End on |close|, else Ready past the comma that separates this item from
  // the one before, with |next| the item's first byte.
  [[nodiscard]] Step next_item(bool& first, int close, SyntaxError end_of_text,
                               SyntaxError missing_comma, AfterComma after_comma, int& next);

  // Scalars again (scalars.cpp). With the cursor on 'n', 't' or 'f': the
  // whole literal.
  [[nodiscard]] bool read_keyword(int first);
  // A number at the next token, or "invalid type" naming |expected|.
  [[nodiscard]] bool read_number_token(std::string_view expected, Number& out);
  [[nodiscard]] bool read_unsigned(std::uint64_t max, std::string_view expected,
                                   std::uint64_t& out);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = MAX_DEPTH + 1;
  std::string scratch_;
  std::string* decoded_ = &scratch_;  // where escapes of the current string go
  bool saw_non_ascii_ = false;
  std::optional<Failure> failure_;
  std::vector<PathFrame> path_;
  std::size_t path_depth_ = 0;
};

// The cursor's steps that every value takes, inline for the walker's loop.

inline int Reader::peek_token() noexcept {
  while (index_ < text_.size()) {
    const char byte = text_[index_];
    if (byte != ' ' && byte != '\n' && byte != '\t' && byte != '\r') {
      return static_cast<unsigned char>(byte);
    }
    ++index_;
  }
  return END;
}

// What arrays and objects share: End on |close|, else past the comma that
// must separate this item from the one before, to the item's first token.
inline Reader::Step Reader::next_item(bool& first, int close, SyntaxError end_of_text,
                                      SyntaxError missing_comma, AfterComma after_comma,
                                      int& next) {
  next = peek_token();
  if (next == close) {
    return Step::End;
  }
  if (next == ',' && !first) {
    advance();
    next = peek_token();
  } else if (next == END) {
    fail_peeked(end_of_text);
    return Step::Failed;
  } else if (!first) {
    fail_peeked(missing_comma);
    return Step::Failed;
  }
  first = false;
  if (next == close) {
    fail_peeked(after_comma.close);
    return Step::Failed;
  }
  if (next == END) {
    fail_peeked(after_comma.end);
    return Step::Failed;
  }
  return Step::Ready;
}

inline bool Reader::member_colon() {
  const int next = peek_token();
  if (next == ':') {
    advance();
    return true;
  }
  return fail_peeked(next == END ? SyntaxError::EofWhileParsingObject : SyntaxError::ExpectedColon);
}

template <typename ReadValue>
bool Reader::read_member(std::string_view key, ReadValue read_value) {
  if (!member_colon()) {
    return false;
  }
  push_key(key);
  const bool ok = read_value(*this);
  pop_path();
  return ok;
}

class Reader::HeldFailure {
  friend class Reader;
  explicit HeldFailure(Failure failure) : failure_(std::move(failure)) {}
  Failure failure_;
};

template <typename ReadElement>
bool Reader::read_list(ReadElement read_element) {
  const int next = peek_token();
  if (next == END) {
    return fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  if (next != '[') {
    return fail_invalid_type("a sequence");
  }
  if (!enter()) {
    return false;
  }
  advance();
  bool first = true;
  for (std::size_t index = 0;; ++index) {
    const Step step = next_element(first);
    if (step == Step::Failed) {
      settle_array();
      return false;
    }
    if (step == Step::End) {
      break;
    }
    push_index(index);
    const bool ok = read_element(*this);
    pop_path();
    if (!ok) {
      settle_array();
      return false;
    }
  }
  leave();
  return end_array();
}

// Parses |text| as one JSON value: blanks may stand before and after it,
// anything else after it fails with "trailing characters". Errors carry no
// path.
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text);

}  // namespace quellmar::json
