// The log line, as a pure function of its parts: the console line and the
// file line (the same without the thread id), with or without colours.
//
//   2025-03-01T09:30:05.123456Z  INFO ThreadId(01) quellmar: Starting QUELLMAR v0.1.0
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"
#include "platform/text/detail/utf8.hpp"

namespace quellmar::logging::detail {

// The wall-clock time of an event in UTC; nullopt when the clock could not be
// read.
using Timestamp = std::optional<std::chrono::sys_time<std::chrono::microseconds>>;

struct LineParts {
  Timestamp time;
  Level level;
  std::optional<std::uint32_t> thread_number;  // absent from file lines
  std::string_view target;
  std::string_view message;
};

// Appends the line of |parts|, ended by a line feed, to |out|. With |colour|
// the timestamp and the target are dimmed and the level coloured, each styled
// piece followed by the reset code.
void append_line(std::string& out, const LineParts& parts, bool colour);

// Appends |message| with the characters that could act on a terminal or end
// the line escaped: carriage return and line feed as "\r" and "\n", BEL, BS,
// FF, ESC and DEL as "\x07", and U+0080 to U+009F as "\u{80}". Everything
// else, tab included, stays as it is.
void append_escaped(std::string& out, std::string_view message);

// The colour rule, given the value of NO_COLOR (nullptr when it is not set):
// colours unless it is set to a non-empty value. A value that is not valid
// UTF-8 counts as not set.
[[nodiscard]] bool colours_wanted(const char* no_color) noexcept;

// The text layer's strict check, which the colour rule reads NO_COLOR with.
using quellmar::detail::is_valid_utf8;

}  // namespace quellmar::logging::detail
