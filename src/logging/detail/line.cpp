// Formatting of log lines.
#include "logging/detail/line.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace quellmar::logging::detail {
namespace {

// ANSI SGR sequences.
constexpr std::string_view RESET = "\x1b[0m";
// Dims the timestamp and the target.
constexpr std::string_view DIM = "\x1b[2m";

// How a level is shown: its fixed-width text and its colour sequence.
struct LevelStyle {
  std::string_view text;  // five wide, right-aligned
  std::string_view colour;
};

// Indexed by the Level's value.
constexpr std::array<LevelStyle, 6> LEVEL_STYLES{{
    {"?????", ""},
    {"ERROR", "\x1b[31m"},  // red
    {" WARN", "\x1b[33m"},  // yellow
    {" INFO", "\x1b[32m"},  // green
    {"DEBUG", "\x1b[34m"},  // blue
    {"TRACE", "\x1b[35m"},  // magenta
}};

// Wraps what |append_text| appends to |out| in |style| and RESET, but only with |colour|.
void append_styled(std::string& out, std::string_view style, bool colour, auto&& append_text) {
  if (colour) {
    out += style;
  }
  append_text();
  if (colour) {
    out += RESET;
  }
}

// Writes |value| in |width| decimal digits, zero-padded, at |at|.
char* put_digits(char* at, std::uint64_t value, int width) {
  // Fills from the right, so digits beyond |width| are dropped: 7 in width 2 gives "07", 123 gives
  // "23".
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

void append_timestamp(std::string& out, const Timestamp& time) {
  using namespace std::chrono;
  if (!time) {
    out += "<unknown time>";
    return;
  }
  // floor, not a cast, so a time before 1970 still falls on the right day.
  const auto day = floor<days>(*time);
  const year_month_day date{day};
  // The time of day; its subseconds are microseconds, shown in six digits.
  const hh_mm_ss clock{*time - day};
  // "2025-03-01T09:30:05.123456Z": the fields have fixed widths for years 0 to 9999.
  std::array<char, 27> text{};
  char* at = text.data();
  at = put_digits(at, static_cast<std::uint64_t>(static_cast<int>(date.year())), 4);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  at = put_digits(at, static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  at = put_digits(at, static_cast<std::uint64_t>(clock.hours().count()), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<std::uint64_t>(clock.minutes().count()), 2);
  *at++ = ':';
  at = put_digits(at, static_cast<std::uint64_t>(clock.seconds().count()), 2);
  *at++ = '.';
  at = put_digits(at, static_cast<std::uint64_t>(clock.subseconds().count()), 6);
  *at = 'Z';
  // 4 + 2 + 2 + 2 + 2 + 2 + 6 digits and 7 separators fill all 27 characters.
  out.append(text.data(), text.size());
}

void append_thread_id(std::string& out, std::uint32_t number) {
  out += "ThreadId(";
  // Numbers under 100 are zero-padded to two digits: 1 gives "ThreadId(01) ", 123 gives
  // "ThreadId(123) ".
  if (number < 100) {
    std::array<char, 2> digits{};
    put_digits(digits.data(), number, 2);
    out.append(digits.data(), digits.size());
  } else {
    out += std::to_string(number);
  }
  out += ") ";
}

// Controls that could act on a terminal, and the two that would end the line
// early: text from a client must not start a line of its own.
constexpr bool is_escaped_control(unsigned char byte) noexcept {
  // BEL, BS, LF, FF, CR, ESC and DEL; tab (0x09) is not among them.
  return byte == 0x07 || byte == 0x08 || byte == 0x0a || byte == 0x0c || byte == 0x0d ||
         byte == 0x1b || byte == 0x7f;
}

}  // namespace

void append_line(std::string& out, const LineParts& parts, bool colour) {
  const LevelStyle& level = LEVEL_STYLES[static_cast<std::size_t>(parts.level)];
  append_styled(out, DIM, colour, [&] { append_timestamp(out, parts.time); });
  out += ' ';
  append_styled(out, level.colour, colour, [&] { out += level.text; });
  out += ' ';
  // File lines have no thread number and so no thread id; append_thread_id adds its own trailing
  // space.
  if (parts.thread_number) {
    append_thread_id(out, *parts.thread_number);
  }
  append_styled(out, DIM, colour, [&] {
    out += parts.target;
    out += ':';
  });
  out += ' ';
  append_escaped(out, parts.message);
  out += '\n';
}

void append_escaped(std::string& out, std::string_view message) {
  constexpr std::string_view HEX = "0123456789abcdef";
  std::size_t clean_from = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto byte = static_cast<unsigned char>(message[i]);
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
    const bool c1_control = byte == 0xc2 && i + 1 < message.size() &&
                            static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(message[i + 1]) <= 0x9f;
    // Both bytes of a C1 pair must be present, so a lone C2 at the end stays as it is.
    if (!c1_control && !is_escaped_control(byte)) {
      continue;
    }
    // Copies the run of plain bytes between the last escape and this one.
    out.append(message, clean_from, i - clean_from);
    if (c1_control) {
      const auto code = static_cast<unsigned char>(message[i + 1]);
      out += "\\u{";
      out += HEX[code >> 4];
      out += HEX[code & 0xf];
      out += '}';
      ++i;
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\n') {
      out += "\\n";
    } else {
      // The rest become two lowercase hex digits, e.g. ESC as "\x1b".
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0xf];
    }
    // The next plain run starts after the escaped byte, or after both bytes of a C1 pair.
    clean_from = i + 1;
  }
  // Copies the plain tail after the last escape, or the whole message when nothing needed
  // escaping.
  out.append(message, clean_from);
}

bool colours_wanted(const char* no_color) noexcept {
  // Only a non-empty value that is valid UTF-8 turns colours off.
  return no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
}

}  // namespace quellmar::logging::detail
