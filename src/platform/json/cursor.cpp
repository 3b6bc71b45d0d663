// The reader's cursor: where it stands in the text, how deep it is, the path
// of the value being read, the errors it records, and the punctuation of
// arrays and objects.
#include <algorithm>
#include <array>
#include <cassert>

#include "platform/json/reader.hpp"

namespace quellmar::json {
namespace {

// Indexed by SyntaxError.
constexpr std::array<std::string_view, 19> SYNTAX_REASONS = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "recursion limit exceeded",
};

}  // namespace

// The enumerator's value indexes the table, so SyntaxError must list its 19 reasons in this order.
std::string_view to_string(SyntaxError error) noexcept {
  return SYNTAX_REASONS[static_cast<std::size_t>(error)];
}

// ---------------------------------------------------------------------------
// Cursor and errors

void Reader::restart(std::string_view text) noexcept {
  text_ = text;
  index_ = 0;
  // One above MAX_DEPTH because enter() decrements before it tests: with MAX_DEPTH 2 the count
  // goes 3, 2, 1 and then 0, so two nested levels pass and the third fails.
  remaining_depth_ = MAX_DEPTH + 1;
  decoded_ = &scratch_;
  saw_non_ascii_ = false;
  failure_.reset();
  path_depth_ = 0;
}

// Only the first failure is kept. Every call returns false, so callers can return its result to
// stop reading. The path copies the frames below path_depth_, that is, the path of the value being
// read at that moment.
bool Reader::record_failure(ErrorKind kind, std::string reason, std::size_t index, bool settled) {
  if (failure_) {
    return false;
  }
  std::vector<PathSegment> path;
  path.reserve(path_depth_);
  for (std::size_t i = 0; i < path_depth_; ++i) {
    const PathFrame& frame = path_[i];
    // Frames are reused, so a frame keeps stale fields; is_index tells which of them is meant.
    if (frame.is_index) {
      path.emplace_back(frame.index);
    } else {
      path.emplace_back(frame.key);
    }
  }
  failure_ = Failure{kind, std::move(reason), index, settled, std::move(path)};
  return false;
}

bool Reader::fail(SyntaxError error) {
  return record_failure(ErrorKind::Syntax, std::string(to_string(error)), index_, true);
}

bool Reader::fail_peeked(SyntaxError error) {
  // The index goes one past the peeked character, capped at the text's end.
  return record_failure(ErrorKind::Syntax, std::string(to_string(error)),
                        std::min(index_ + 1, text_.size()), true);
}

bool Reader::fail_data(std::string reason) {
  return record_failure(ErrorKind::Data, std::move(reason), index_, true);
}

bool Reader::fail_record(std::string reason) {
  // Left unsettled: settle_object or settle_array later moves its index past the end of the
  // enclosing container.
  return record_failure(ErrorKind::Data, std::move(reason), index_, false);
}

Reader::HeldFailure Reader::hold_record(std::string reason) {
  assert(!failure_ && "a failure held by a reader that has failed");
  // When the object's '}' comes next, the failure already points past it. The failure is then
  // taken out so that reading can go on, and fail_held puts it back later.
  const std::size_t settled_index = peek_token() == '}' ? index_ + 1 : index_;
  record_failure(ErrorKind::Data, std::move(reason), settled_index, true);
  HeldFailure held(std::move(*failure_));
  failure_.reset();
  return held;
}

bool Reader::fail_held(HeldFailure held) {
  failure_ = std::move(held.failure_);
  return false;
}

void Reader::settle_object() noexcept {
  if (!failure_ || failure_->settled) {
    return;
  }
  // Only an unsettled failure moves, and only once, because it is marked settled here.
  if (peek_token() == '}') {
    advance();
  }
  failure_->index = index_;
  failure_->settled = true;
}

void Reader::settle_array() noexcept {
  if (!failure_ || failure_->settled) {
    return;
  }
  const int next = peek_token();
  if (next == ']') {
    advance();
  } else if (next == ',') {
    advance();
    (void)peek_token();
  }
  failure_->index = index_;
  failure_->settled = true;
}

Error Reader::take_error(bool with_path) {
  Failure failure =
      failure_ ? std::move(*failure_) : Failure{ErrorKind::Syntax, "no error", index_, true, {}};
  failure_.reset();
  const std::string_view consumed = text_.substr(0, failure.index);
  const std::size_t last_line_feed = consumed.rfind('\n');
  const std::size_t line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(
                                   consumed.begin(), consumed.begin() + line_start, '\n'));
  Error error(failure.kind, std::move(failure.reason), line, failure.index - line_start);
  if (with_path) {
    error.set_path(std::move(failure.path));
  }
  return error;
}

void Reader::push_key(std::string_view key) {
  // Frames past path_depth_ are kept for reuse, so each key string keeps its capacity from one
  // value to the next.
  if (path_depth_ == path_.size()) {
    path_.emplace_back();
  }
  PathFrame& frame = path_[path_depth_++];
  frame.is_index = false;
  frame.key.assign(key);
}

void Reader::push_index(std::size_t index) {
  if (path_depth_ == path_.size()) {
    path_.emplace_back();
  }
  PathFrame& frame = path_[path_depth_++];
  frame.is_index = true;
  frame.index = index;
}

bool Reader::enter() {
  if (--remaining_depth_ == 0) {
    return fail_peeked(SyntaxError::RecursionLimitExceeded);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Structure

Reader::Step Reader::next_element(bool& first) {
  int next = 0;
  return next_item(first, ']', SyntaxError::EofWhileParsingList,
                   SyntaxError::ExpectedListCommaOrEnd, AFTER_COMMA, next);
}

Reader::Step Reader::next_member(bool& first) {
  int next = 0;
  const Step step = next_item(first, '}', SyntaxError::EofWhileParsingObject,
                              SyntaxError::ExpectedObjectCommaOrEnd, AFTER_COMMA, next);
  // A member must begin with a key string; anything else fails, pointing just past the character
  // that was peeked.
  if (step == Step::Ready && next != '"') {
    fail_peeked(SyntaxError::KeyMustBeAString);
    return Step::Failed;
  }
  return step;
}

bool Reader::end_array() {
  const int next = peek_token();
  if (next == ']') {
    advance();
    return true;
  }
  // The comma is consumed before the next token is peeked: "[1,]" fails with TrailingComma, "[1,2"
  // read to here with TrailingCharacters.
  if (next == ',') {
    advance();
    return fail_peeked(peek_token() == ']' ? SyntaxError::TrailingComma
                                           : SyntaxError::TrailingCharacters);
  }
  return fail_peeked(next == END ? SyntaxError::EofWhileParsingList
                                 : SyntaxError::TrailingCharacters);
}

bool Reader::end_object() {
  const int next = peek_token();
  if (next == '}') {
    advance();
    return true;
  }
  // Unlike end_array, the comma is not consumed, and a comma here counts as trailing whatever
  // follows it.
  if (next == ',') {
    return fail_peeked(SyntaxError::TrailingComma);
  }
  return fail_peeked(next == END ? SyntaxError::EofWhileParsingObject
                                 : SyntaxError::TrailingCharacters);
}

}  // namespace quellmar::json
