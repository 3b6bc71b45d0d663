// The JSON reader.
#include "platform/json/reader.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/json/writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// What a surrogate escape that is not half of a pair stands for.
constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

constexpr bool is_digit(int byte) noexcept {
  return byte >= '0' && byte <= '9';
}

// Returns -1 for a byte that is not a hex digit, and callers test for a negative value.
int hex_value(int byte) noexcept {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

// The trailing surrogate that |rest| begins with as a whole "\uXXXX" escape.
std::optional<std::uint32_t> trailing_surrogate_escape(std::string_view rest) noexcept {
  // All six bytes must be present. A shorter rest, a non-hex digit, or a value outside DC00..DFFF
  // gives nullopt, so the caller treats the leading surrogate as lone and leaves the next escape
  // unread.
  if (rest.size() < 6 || rest[0] != '\\' || rest[1] != 'u') {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char digit : rest.substr(2, 4)) {
    const int v = hex_value(static_cast<unsigned char>(digit));
    if (v < 0) {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint32_t>(v);
  }
  if (value < 0xDC00 || value > 0xDFFF) {
    return std::nullopt;
  }
  return value;
}

// Picks 1 to 4 bytes by range. For example, U+00E9 becomes 0xC3 0xA9 (0xC0|0x03, 0x80|0x29).
// read_unicode_escape passes no surrogate value here, because lone halves become U+FFFD first.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
#if defined(__SSE2__)
    // Runs of ASCII, 16 bytes at a time.
    while (i + 16 <= size &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i))) == 0) {
      i += 16;
    }
    if (i == size) {
      break;
    }
#endif
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The narrowed second-byte bounds reject overlong forms (E0 needs A0 or more, F0 needs 90 or
    // more), surrogates (ED needs at most 9F) and values past U+10FFFF (F4 needs at most 8F). C0,
    // C1 and F5..FF never lead.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) {
        low = 0xA0;
      } else if (lead == 0xED) {
        high = 0x9F;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) {
        low = 0x90;
      } else if (lead == 0xF4) {
        high = 0x8F;
      }
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails on size - i < length before any byte past
    // the end is read. Bytes after the second are checked only for the 10xxxxxx pattern.
    if (size - i < length || bytes[i + 1] < low || bytes[i + 1] > high) {
      return false;
    }
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// The decimal exponent of the first significant digit of a number text whose
// conversion was out of range: above zero it overflowed, else it underflowed.
bool number_text_overflows(std::string_view text) {
  // Finds the power of ten of the first non-zero digit and adds the written exponent. 1e400 gives
  // 0 + 400 > 0, which overflows, and 0.001e-400 gives -3 - 400, which underflows. A text whose
  // digits are all zero counts as underflow.
  std::size_t i = text.front() == '-' ? 1 : 0;
  long long position = 0;  // of the first significant digit, relative to the point
  bool found = false;
  long long integer_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!found && text[i] != '0') {
      found = true;
      position = 0;
    }
    if (found) {
      ++integer_digits;
    }
  }
  if (found) {
    position = integer_digits - 1;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (long long fraction = 1; i < text.size() && is_digit(text[i]); ++i, ++fraction) {
      if (!found && text[i] != '0') {
        found = true;
        position = -fraction;
      }
    }
  }
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
      negative = text[i] == '-';
      ++i;
    }
    for (; i < text.size(); ++i) {
      // Capping at 2^40 keeps an exponent of hundreds of digits from overflowing the sum, and any
      // value that large still decides the sign the same way.
      exponent = std::min(exponent * 10 + (text[i] - '0'), 1LL << 40);
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  return found && position + exponent > 0;
}

}  // namespace

// The table has 19 entries in enum order, so a new SyntaxError needs its reason at the matching
// position.
std::string_view to_string(SyntaxError error) noexcept {
  return SYNTAX_REASONS[static_cast<std::size_t>(error)];
}

// Builds the "found" half of a data error. A Signed -3 gives "integer `-3`", and a float is
// printed through write_f64, as the writer prints it.
std::string describe(const Number& number) {
  switch (number.form) {
    case Number::Form::Unsigned:
      return fmt::format("integer `{}`", number.u);
    case Number::Form::Signed:
      return fmt::format("integer `{}`", number.i);
    case Number::Form::Float:
      break;
  }
  std::string text = "floating point `";
  write_f64(text, number.f);
  text.push_back('`');
  return text;
}

// Only control characters (U+0000..U+001F, U+007F..U+009F) are escaped, with
// the quote and the backslash; every other character, a no-break space or a
// line separator too, is shown as it is. |text| is well-formed UTF-8.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  // Reserves for the common case of nothing to escape: the text plus the closing quote.
  out.reserve(out.size() + text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    // U+0080..U+009F are the two bytes C2 80..C2 9F.
    const bool c1_control =
        byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1_control) {
      const unsigned code_point = c1_control ? static_cast<unsigned char>(text[++i]) : byte;
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code_point);
      continue;
    }
    out.push_back(static_cast<char>(byte));
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------
// Cursor and errors

void Reader::restart(std::string_view text) noexcept {
  // Resets all per-text state so a Reader can be reused, while |scratch_| and |path_| keep their
  // capacity. Depth starts at MAX_DEPTH + 1 because enter() decrements before it tests, so
  // MAX_DEPTH nested levels are accepted and the next one fails.
  text_ = text;
  index_ = 0;
  remaining_depth_ = MAX_DEPTH + 1;
  // Escapes decode into scratch_ unless read_string_into points decoded_ at another buffer.
  decoded_ = &scratch_;
  saw_non_ascii_ = false;
  failure_.reset();
  path_depth_ = 0;
}

int Reader::peek_token() noexcept {
  // Skips only the four JSON whitespace bytes and leaves the cursor on the token without consuming
  // it. It returns END at the end of the text and a byte value 0..255 otherwise.
  while (index_ < text_.size()) {
    const char byte = text_[index_];
    if (byte != ' ' && byte != '\n' && byte != '\t' && byte != '\r') {
      return static_cast<unsigned char>(byte);
    }
    ++index_;
  }
  return END;
}

bool Reader::record_failure(ErrorKind kind, std::string reason, std::size_t index, bool settled) {
  // Only the first failure counts, so outer levels that unwind keep the innermost reason and
  // position. It always returns false so callers can write return fail(...).
  if (failure_) {
    return false;
  }
  // The path is copied out of the frames now, because those frames are popped and reused as the
  // reader unwinds.
  std::vector<PathSegment> path;
  path.reserve(path_depth_);
  for (std::size_t i = 0; i < path_depth_; ++i) {
    const PathFrame& frame = path_[i];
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
  // The position is the cursor, for a fault in bytes already consumed.
  return record_failure(ErrorKind::Syntax, std::string(to_string(error)), index_, true);
}

bool Reader::fail_peeked(SyntaxError error) {
  // The position is one byte past the cursor, so it counts the byte that was only peeked at, but
  // it never goes past the end of the text. A stray byte at index 10 is reported at 11.
  return record_failure(ErrorKind::Syntax, std::string(to_string(error)),
                        std::min(index_ + 1, text_.size()), true);
}

bool Reader::fail_data(std::string reason) {
  return record_failure(ErrorKind::Data, std::move(reason), index_, true);
}

bool Reader::fail_record(std::string reason) {
  // Unlike fail_data, the failure is left unsettled so that settle_object or settle_array can
  // later move its position to the end of the enclosing record.
  return record_failure(ErrorKind::Data, std::move(reason), index_, false);
}

Reader::HeldFailure Reader::hold_record(std::string reason) {
  // Builds a failure without making it current, so reading can go on; the assert requires that
  // none is pending. If '}' comes next, the position is placed past it, as settle_object would do.
  // peek_token also moves the cursor over whitespace.
  assert(!failure_ && "a failure held by a reader that has failed");
  const std::size_t settled_index = peek_token() == '}' ? index_ + 1 : index_;
  record_failure(ErrorKind::Data, std::move(reason), settled_index, true);
  HeldFailure held(std::move(*failure_));
  failure_.reset();
  return held;
}

bool Reader::fail_held(HeldFailure held) {
  // Replaces any current failure outright, whereas record_failure keeps the first one.
  failure_ = std::move(held.failure_);
  return false;
}

void Reader::settle_object() noexcept {
  // Only a failure from fail_record is moved. A following '}' is consumed and the position becomes
  // the cursor, so the error points past the record.
  if (!failure_ || failure_->settled) {
    return;
  }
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
  // Same as settle_object, but a ',' is also stepped over together with the whitespace after it,
  // so the position lands on the next element's first byte.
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
  // Frames are reused by depth: the vector grows only when the path goes deeper than before, and a
  // reused frame's key buffer keeps its capacity.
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
  // The frame's old key text is left in place but ignored, since is_index is set.
  PathFrame& frame = path_[path_depth_++];
  frame.is_index = true;
  frame.index = index;
}

bool Reader::enter() {
  // The depth error is placed past the peeked '[' or '{' that would open the extra level.
  if (--remaining_depth_ == 0) {
    return fail_peeked(SyntaxError::RecursionLimitExceeded);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Structure

// What arrays and objects share: End on |close|, else past the comma that
// must separate this item from the one before, to the item's first token.
Reader::Step Reader::next_item(bool& first, int close, SyntaxError end_of_text,
                               SyntaxError missing_comma, int& next) {
  // |first| is true before the first item, and a comma is needed before every later one. '[]'
  // gives End; '[1 2' fails with missing_comma; '[1,]' with TrailingComma; '[1,' with EOF while
  // parsing a value. A '[' at the end of the text gives end_of_text. On Ready the cursor is on the
  // item's first token and |next| holds it.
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
    fail_peeked(SyntaxError::TrailingComma);
    return Step::Failed;
  }
  if (next == END) {
    fail_peeked(SyntaxError::EofWhileParsingValue);
    return Step::Failed;
  }
  return Step::Ready;
}

Reader::Step Reader::next_element(bool& first) {
  int next = 0;
  return next_item(first, ']', SyntaxError::EofWhileParsingList,
                   SyntaxError::ExpectedListCommaOrEnd, next);
}

Reader::Step Reader::next_member(bool& first) {
  int next = 0;
  const Step step = next_item(first, '}', SyntaxError::EofWhileParsingObject,
                              SyntaxError::ExpectedObjectCommaOrEnd, next);
  // A member must start with a quote, and the caller reads the key itself.
  if (step == Step::Ready && next != '"') {
    fail_peeked(SyntaxError::KeyMustBeAString);
    return Step::Failed;
  }
  return step;
}

bool Reader::member_colon() {
  const int next = peek_token();
  if (next == ':') {
    advance();
    return true;
  }
  // End of text here counts as EOF in an object, not as a missing colon.
  return fail_peeked(next == END ? SyntaxError::EofWhileParsingObject : SyntaxError::ExpectedColon);
}

bool Reader::end_array() {
  const int next = peek_token();
  if (next == ']') {
    advance();
    return true;
  }
  // When ']' is not next, the ',' is consumed and then a following ']' means a trailing comma,
  // while any other byte means trailing characters.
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
  // Unlike end_array, the ',' is not consumed before the failure.
  if (next == ',') {
    return fail_peeked(SyntaxError::TrailingComma);
  }
  return fail_peeked(next == END ? SyntaxError::EofWhileParsingObject
                                 : SyntaxError::TrailingCharacters);
}

// ---------------------------------------------------------------------------
// Strings

// Moves the cursor to the next quote, backslash or control byte (or the end),
// noting whether a byte above 0x7F went by.
void Reader::skip_string_body_fast() noexcept {
  const char* const data = text_.data();
  const std::size_t size = text_.size();
  std::size_t i = index_;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  // Non-ASCII is noted only for bytes before the stop byte, and the stop byte itself is left for
  // the caller.
  while (i + 16 <= size) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // byte <= 0x1F (unsigned) exactly when max(byte, 0x1F) == 0x1F.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(block, control_max), control_max));
    const int stop_mask = _mm_movemask_epi8(stop);
    const int high_mask = _mm_movemask_epi8(block);
    if (stop_mask != 0) {
      // ctz gives the first stop byte in the block, and (1 << at) - 1 masks the high bits of the
      // bytes before it, so a non-ASCII byte after the stop is not counted here.
      const int at = __builtin_ctz(static_cast<unsigned>(stop_mask));
      if ((high_mask & ((1 << at) - 1)) != 0) {
        saw_non_ascii_ = true;
      }
      index_ = i + static_cast<std::size_t>(at);
      return;
    }
    if (high_mask != 0) {
      saw_non_ascii_ = true;
    }
    i += 16;
  }
#endif
  // The tail shorter than 16 bytes, or the whole string without SSE2, goes byte by byte under the
  // same stop rule.
  for (; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (byte == '"' || byte == '\\' || byte < 0x20) {
      break;
    }
    if (byte >= 0x80) {
      saw_non_ascii_ = true;
    }
  }
  index_ = i;
}

bool Reader::read_string(std::string_view& out) {
  // Decodes into the shared scratch_, so the view it gives stays valid only until the next
  // read_string.
  scratch_.clear();
  return read_string_into(scratch_, out);
}

// |buffer| takes the decoded text when the string holds escapes; otherwise
// |out| views the input itself.
bool Reader::read_string_into(std::string& buffer, std::string_view& out) {
  // Without escapes nothing is copied. At each backslash the plain run before it is appended,
  // read_escape appends the decoded escape through decoded_, and scanning resumes; at the quote
  // the last run is appended.
  decoded_ = &buffer;
  advance();  // the opening quote
  // The flag is reset for each string, because skip_string_body_fast only ever sets it. The UTF-8
  // check then runs on |out|, which is the decoded text when there were escapes.
  saw_non_ascii_ = false;
  bool copied = false;
  std::size_t start = index_;
  for (;;) {
    skip_string_body_fast();
    if (index_ == text_.size()) {
      return fail(SyntaxError::EofWhileParsingString);
    }
    const char byte = text_[index_];
    if (byte == '"') {
      if (copied) {
        buffer.append(text_.substr(start, index_ - start));
        out = buffer;
      } else {
        out = text_.substr(start, index_ - start);
      }
      advance();
      if (saw_non_ascii_ && !is_valid_utf8(out)) {
        return fail(SyntaxError::InvalidUnicodeCodePoint);
      }
      return true;
    }
    if (byte == '\\') {
      buffer.append(text_.substr(start, index_ - start));
      copied = true;
      advance();
      if (!read_escape()) {
        return false;
      }
      start = index_;
      continue;
    }
    // Any other stop byte is a control byte below 0x20, and advancing puts it inside the error
    // position.
    advance();
    return fail(SyntaxError::ControlCharacterInString);
  }
}

bool Reader::read_escape() {
  // Called with the cursor just past the backslash, and it writes through decoded_ into the buffer
  // that read_string_into chose.
  if (index_ == text_.size()) {
    return fail(SyntaxError::EofWhileParsingString);
  }
  const char escape = text_[index_++];
  switch (escape) {
    case '"':
    case '\\':
    case '/':
      decoded_->push_back(escape);
      return true;
    case 'b':
      decoded_->push_back('\b');
      return true;
    case 'f':
      decoded_->push_back('\f');
      return true;
    case 'n':
      decoded_->push_back('\n');
      return true;
    case 'r':
      decoded_->push_back('\r');
      return true;
    case 't':
      decoded_->push_back('\t');
      return true;
    case 'u':
      return read_unicode_escape();
    default:
      return fail(SyntaxError::InvalidEscape);
  }
}

bool Reader::read_hex_escape(std::uint32_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(SyntaxError::EofWhileParsingString);
  }
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (digit < 0) {
      return fail(SyntaxError::InvalidEscape);
    }
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  out = value;
  return true;
}

// After "\u": one code point, or a surrogate pair of two escapes. A surrogate
// that is not half of a pair reads as U+FFFD, and what follows it is read on
// its own: JavaScript clients cut long texts by UTF-16 unit and write the half
// of a cut pair as a lone escape, which the JSON grammar allows.
bool Reader::read_unicode_escape() {
  std::uint32_t first = 0;
  if (!read_hex_escape(first)) {
    return false;
  }
  if (first < 0xD800 || first > 0xDFFF) {
    append_utf8(*decoded_, first);
    return true;
  }
  if (first <= 0xDBFF) {
    if (const auto second = trailing_surrogate_escape(text_.substr(index_))) {
      // The backslash, the 'u' and the four hex digits that trailing_surrogate_escape already
      // checked.
      index_ += 6;
      append_utf8(*decoded_, 0x10000 + ((first - 0xD800) << 10) + (*second - 0xDC00));
      return true;
    }
  }
  append_utf8(*decoded_, REPLACEMENT_CHARACTER);
  return true;
}

// Strings of skipped values are checked for their escapes and control bytes,
// not for UTF-8 or surrogate pairs.
bool Reader::skip_string() {
  advance();  // the opening quote
  for (;;) {
    skip_string_body_fast();
    if (index_ == text_.size()) {
      return fail(SyntaxError::EofWhileParsingString);
    }
    const char byte = text_[index_];
    if (byte == '"') {
      advance();
      return true;
    }
    // After the fast scan, a byte that is neither a quote nor a backslash can only be a control
    // byte.
    if (byte != '\\') {
      return fail(SyntaxError::ControlCharacterInString);
    }
    advance();
    if (!skip_escape()) {
      return false;
    }
  }
}

bool Reader::skip_escape() {
  if (index_ == text_.size()) {
    return fail(SyntaxError::EofWhileParsingString);
  }
  switch (text_[index_++]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      std::uint32_t ignored = 0;
      return read_hex_escape(ignored);
    }
    default:
      return fail(SyntaxError::InvalidEscape);
  }
}

// ---------------------------------------------------------------------------
// Literals and numbers

bool Reader::read_keyword(int first) {
  // The caller peeked the first byte, and any byte other than 'n' or 't' is taken as 'f'. That
  // byte is consumed here and the rest is compared byte by byte.
  advance();
  return read_literal(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

bool Reader::read_literal(std::string_view rest) {
  for (const char expected : rest) {
    // A text cut short gives EOF while parsing a value, and a wrong byte gives "expected ident"
    // past that byte. So "nul" fails at the end and "nulx" after the 'x'.
    if (index_ == text_.size()) {
      return fail(SyntaxError::EofWhileParsingValue);
    }
    if (text_[index_++] != expected) {
      return fail(SyntaxError::ExpectedSomeIdent);
    }
  }
  return true;
}

// An integer that fits 64 bits is returned exactly, without a float conversion. A fraction, an
// exponent, more than 64 bits of digits, -0 or a value below -2^63 goes through from_chars on the
// whole text from |start|.
bool Reader::read_number(Number& out) {
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) {
    advance();
  }
  if (index_ == text_.size()) {
    return fail(SyntaxError::EofWhileParsingValue);
  }
  const int lead = static_cast<unsigned char>(text_[index_++]);
  std::uint64_t significand = 0;
  bool significant = false;  // a non-zero digit was read
  bool fits = true;          // the integer digits fit 64 bits
  if (lead == '0') {
    if (is_digit(peek())) {
      return fail_peeked(SyntaxError::InvalidNumber);
    }
  } else if (is_digit(lead)) {
    significant = true;
    significand = static_cast<std::uint64_t>(lead - '0');
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // The digit that would carry past 18446744073709551615 clears |fits|, and later digits are
      // consumed but not added.
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        fits = false;
      }
      if (fits) {
        significand = significand * 10 + digit;
      }
      advance();
    }
  } else {
    return fail(SyntaxError::InvalidNumber);
  }

  bool is_float = !fits;
  if (peek() == '.') {
    is_float = true;
    advance();
    if (!is_digit(peek())) {
      return fail_peeked(peek() == END ? SyntaxError::EofWhileParsingValue
                                       : SyntaxError::InvalidNumber);
    }
    while (is_digit(peek())) {
      // |significant| matters only for exponent overflow below: 0.000e99999999999 is zero, not out
      // of range.
      significant = significant || peek() != '0';
      advance();
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    advance();
    bool negative_exponent = false;
    if (peek() == '+' || peek() == '-') {
      negative_exponent = peek() == '-';
      advance();
    }
    if (index_ == text_.size()) {
      return fail(SyntaxError::EofWhileParsingValue);
    }
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
      return fail(SyntaxError::InvalidNumber);
    }
    std::int64_t exponent = text_[index_ - 1] - '0';
    while (is_digit(peek())) {
      exponent = exponent * 10 + (peek() - '0');
      advance();
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinite unless the value is zero or
        // the exponent negative, which give zero.
        if (significant && !negative_exponent) {
          // 1e3000000000 fails as out of range. 1e-3000000000 and 0e3000000000 give 0.0, and
          // -1e-3000000000 gives -0.0.
          return fail(SyntaxError::NumberOutOfRange);
        }
        while (is_digit(peek())) {
          advance();
        }
        out.form = Number::Form::Float;
        out.f = negative ? -0.0 : 0.0;
        return true;
      }
    }
  }

  if (!is_float) {
    if (!negative) {
      out.form = Number::Form::Unsigned;
      out.u = significand;
      return true;
    }
    // -0 and negatives below the signed range are floats.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.form = Number::Form::Signed;
      // 0 - significand wraps in unsigned arithmetic, so 2^63 converts to INT64_MIN. Thus
      // -9223372036854775808 is Signed and -9223372036854775809 is a Float.
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
  }

  const std::string_view number = text_.substr(start, index_ - start);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)end;
  // An out-of-range result is sorted by number_text_overflows: too large fails, and too small
  // becomes a zero with the number's sign.
  if (ec == std::errc::result_out_of_range) {
    if (number_text_overflows(number)) {
      return fail(SyntaxError::NumberOutOfRange);
    }
    value = negative ? -0.0 : 0.0;
  } else if (std::isinf(value)) {
    return fail(SyntaxError::NumberOutOfRange);
  }
  out.form = Number::Form::Float;
  out.f = value;
  return true;
}

// Numbers of skipped values are checked for their form only.
bool Reader::skip_number() {
  // The lead byte is consumed even when it is not a digit, so "-x" fails past the 'x' as in
  // read_number. A text ending after '-', '.' or 'e' gives "invalid number" here rather than EOF.
  if (peek() == '-') {
    advance();
  }
  const int lead = peek();
  if (lead != END) {
    advance();
  }
  if (lead == '0') {
    if (is_digit(peek())) {
      return fail_peeked(SyntaxError::InvalidNumber);
    }
  } else if (is_digit(lead)) {
    while (is_digit(peek())) {
      advance();
    }
  } else {
    return fail(SyntaxError::InvalidNumber);
  }
  if (peek() == '.') {
    advance();
    if (!is_digit(peek())) {
      return fail_peeked(SyntaxError::InvalidNumber);
    }
    while (is_digit(peek())) {
      advance();
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    advance();
    if (peek() == '+' || peek() == '-') {
      advance();
    }
    const int digit = peek();
    if (digit != END) {
      advance();
    }
    if (!is_digit(digit)) {
      return fail(SyntaxError::InvalidNumber);
    }
    while (is_digit(peek())) {
      advance();
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Skipping

bool Reader::skip_value(std::string_view& bytes) {
  (void)peek_token();
  // Peeking first makes |bytes| start at the value's first byte, not at the whitespace before it.
  const std::size_t start = index_;
  if (!skip_value()) {
    return false;
  }
  bytes = text_.substr(start, index_ - start);
  return true;
}

// Each turn reads one scalar or one opening bracket, then closes what ends after it, and inside an
// object reads the next key and colon. |enclosing| is the container whose next item comes now, and
// |outer| holds those around it. A scalar at the top returns at once.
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
          // A new bracket inside an open one moves the open one to |outer|, and the new one
          // becomes the current frame below.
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

    // After a scalar, a comma or a close of the enclosing container must follow. Right after an
    // opening bracket a close is allowed (empty container) but a comma is not.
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
      // After a close, the container around it also needs a comma or its own close, so the loop
      // climbs one level per bracket: in "[[1]]" the two ']' are consumed on consecutive turns.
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
        // The cursor is just after an opening bracket that has no close yet, so the first item or
        // key follows.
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

    // Each object item starts with a key and a colon, which are read here so that the next turn
    // reads only the value.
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

// ---------------------------------------------------------------------------
// Typed values

bool Reader::fail_invalid_type(std::string_view expected) {
  // Reads the offending value to name it, as in "invalid type: string \"x\", expected u32". Arrays
  // and objects are named without being read, so the error stays at their bracket. A syntax error
  // inside the offending scalar wins over the data error.
  std::string found;
  const int next = peek();
  switch (next) {
    case 'n':
    case 't':
    case 'f':
      if (!read_keyword(next)) {
        return false;
      }
      found = next == 'n' ? "null" : next == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      std::string_view text;
      if (!read_string(text)) {
        return false;
      }
      found = describe_string(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (next == '-' || is_digit(next)) {
        Number number;
        if (!read_number(number)) {
          return false;
        }
        found = describe(number);
        break;
      }
      return fail_peeked(SyntaxError::ExpectedSomeValue);
  }
  return fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::read_text(std::string& out) {
  const int next = peek_token();
  if (next == END) {
    return fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  if (next != '"') {
    return fail_invalid_type("a string");
  }
  // Decoded straight into |out| when the string holds escapes.
  out.clear();
  std::string_view text;
  if (!read_string_into(out, text)) {
    return false;
  }
  // A view into the input has a different data() than |out|, and only then is a copy needed. An
  // escaped string was already decoded into |out|.
  if (text.data() != out.data()) {
    out.assign(text);
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  const int next = peek_token();
  if (next == 't' || next == 'f') {
    // |out| is set before the literal is checked, so a malformed literal still changes it while
    // the call returns false.
    out = next == 't';
    return read_keyword(next);
  }
  if (next == END) {
    return fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_number_token(std::string_view expected, Number& out) {
  // The shared front of the numeric reads: end of text is a syntax error, a non-number is a type
  // error naming |expected|, and only then is the number parsed.
  const int next = peek_token();
  if (next == END) {
    return fail_peeked(SyntaxError::EofWhileParsingValue);
  }
  if (next != '-' && !is_digit(next)) {
    return fail_invalid_type(expected);
  }
  return read_number(out);
}

// Integers only, from 0 to |max|: a float is of the wrong type even when its
// value is whole, a negative integer or one above |max| of the wrong value.
bool Reader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  // 1.0 is an invalid type even for u64, while -1, or 4294967296 for u32, is an invalid value. All
  // of them are data errors placed after the number.
  Number number;
  if (!read_number_token(expected, number)) {
    return false;
  }
  if (number.form == Number::Form::Float) {
    return fail_data(fmt::format("invalid type: {}, expected {}", describe(number), expected));
  }
  if (number.form == Number::Form::Signed || number.u > max) {
    return fail_data(fmt::format("invalid value: {}, expected {}", describe(number), expected));
  }
  out = number.u;
  return true;
}

bool Reader::read_u32(std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32", value)) {
    return false;
  }
  // The cast drops no bits, because read_unsigned has refused any value above UINT32_MAX.
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool Reader::read_u64(std::uint64_t& out) {
  return read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

bool Reader::read_f32(float& out) {
  Number number;
  if (!read_number_token("f32", number)) {
    return false;
  }
  // Integers go to the nearest float directly, floats from their 64-bit
  // value; beyond the float range they become infinities.
  switch (number.form) {
    case Number::Form::Unsigned:
      // A u64 above 2^24 may round, so 16777217 becomes 16777216.
      out = static_cast<float>(number.u);
      break;
    case Number::Form::Signed:
      out = static_cast<float>(number.i);
      break;
    case Number::Form::Float:
      out = static_cast<float>(number.f);
      break;
  }
  return true;
}

bool Reader::read_null(bool& was_null) {
  // Consumes a null only. Any other token is left in place, |was_null| is false and true is
  // returned, so the caller reads the value itself.
  was_null = peek_token() == 'n';
  return !was_null || read_keyword('n');
}

namespace detail {

// Writes the tape of a value as the reader goes: scalars as they come, the
// head word of an array or object once its end is read.
class TapeBuilder {
 public:
  // Makes |value| an empty tape to be written.
  explicit TapeBuilder(Value& value) : TapeBuilder(fresh_tape(value)) {}

  // Each of these is one tagged word. Numbers go through number_words and append_scalar, and a
  // string becomes the one word that strings_.store returns.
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
  // A key is stored like any string; only its place before each member value marks it as a key.
  void key(std::string_view text) { string(text); }
  [[nodiscard]] std::size_t open() {
    // Pushes a placeholder head and returns its index. close later overwrites it with the tag and
    // the distance to the tape's end: a head at 5 closed when the tape has 9 words gets word(tag,
    // 4).
    words_.push_back(0);
    return words_.size() - 1;
  }
  void close_array(std::size_t head) { close(head, Tag::Array); }
  void close_object(std::size_t head) { close(head, Tag::Object); }

  // A value read whole is held for as long as its request: the room left
  // over by the words' doubling and by the last block of strings is given
  // back when it is large.
  void finish() {
    // Shrinks only when the spare room exceeds a quarter of the used size: 100 words in a capacity
    // of 120 are kept, while 100 in 128 are shrunk.
    if (words_.capacity() - words_.size() > words_.size() / 4) {
      words_.shrink_to_fit();
    }
    strings_.trim();
  }

 private:
  explicit TapeBuilder(Value::Tape& tape) : words_(tape.words), strings_(tape.strings) {}
  static Value::Tape& fresh_tape(Value& value) {
    // |value| is reset before its tape is bound to the references, so the builder starts from an
    // empty Value.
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
  // The head index is a dummy that the close calls ignore.
  [[nodiscard]] std::size_t open() { return 0; }
  void close_array(std::size_t) {}
  void close_object(std::size_t) {}
};

}  // namespace

template <typename Builder>
bool Reader::read_tree(Builder& out) {
  // Recursive descent shared by read_value, which builds a tape, and check_value, which keeps
  // nothing. enter bounds the depth, and the path frames pushed around each element are what
  // record_failure copies into an error.
  const int next = peek_token();
  switch (next) {
    case END:
      return fail_peeked(SyntaxError::EofWhileParsingValue);
    case 'n':
      // The tag is written before the literal is checked, and on failure read_value discards the
      // whole tape.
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
      // |index| counts elements from 0 for the path. push and pop bracket the recursive call, so a
      // failure in the fourth element records index 3 while its frame is still present.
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
      // The head is closed once next_element has seen the ']', and end_array then consumes it.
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
        // read_member gets the key and a callback that reads the member's value through this same
        // read_tree.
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
    // On failure |out| is reset to an empty Value, so no partial tape is left in it.
    out = Value();
    return false;
  }
  builder.finish();
  return true;
}

bool Reader::check_value(std::string_view& bytes) {
  (void)peek_token();
  // Runs the full grammar, with the depth limit and the UTF-8 and surrogate handling, but keeps
  // nothing. |bytes| views the checked value in the input without leading whitespace.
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
