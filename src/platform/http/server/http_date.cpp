/*
 * Turns a count of seconds since the Unix epoch into a fixed-width HTTP date, such as "Thu, 01 Jan
 * 1970 00:00:00 GMT" for 0. format_http_date splits the instant into a calendar date and a time of
 * day, and the helpers write each field straight into the array.
 */
#include "platform/http/server/detail/http_date.hpp"

#include <chrono>
#include <limits>

namespace quellmar::http::detail {
namespace {

// Indexed by std::chrono::weekday::c_encoding() (Sunday is 0) and by month
// number less one.
constexpr std::array<std::string_view, 7> DAY_NAMES = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes exactly `digits` characters from the right, zero-padding, so value 7 with digits 2 gives
// "07"; returns the position just past them.
char* put_digits(char* out, unsigned value, int digits) noexcept {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

// Copies without a terminator; the caller must leave room.
char* put_text(char* out, std::string_view text) noexcept {
  for (const char c : text) {
    *out++ = c;
  }
  return out;
}

}  // namespace

std::array<char, HTTP_DATE_SIZE> format_http_date(std::int64_t seconds) noexcept {
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds(seconds)};
  // floor rounds toward earlier days, so the remainder below stays within one day even before the
  // epoch.
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};

  std::array<char, HTTP_DATE_SIZE> text{};
  char* out = put_text(text.data(), DAY_NAMES[weekday(day).c_encoding()]);
  out = put_text(out, ", ");
  out = put_digits(out, static_cast<unsigned>(date.day()), 2);
  *out++ = ' ';
  out = put_text(out, MONTH_NAMES[static_cast<unsigned>(date.month()) - 1]);
  *out++ = ' ';
  out = put_digits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *out++ = ' ';
  out = put_digits(out, static_cast<unsigned>(time.hours().count()), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<unsigned>(time.minutes().count()), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<unsigned>(time.seconds().count()), 2);
  put_text(out, " GMT");
  return text;
}

std::string_view http_date_now() noexcept {
  struct Cached {
    // Starting at the lowest value makes the first call on each thread format.
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::array<char, HTTP_DATE_SIZE> text{};
  };
  // Each thread owns its cache, so no locking is needed; the returned view points into it, and its
  // text changes once a later call sees a new second.
  thread_local Cached cached;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::int64_t second = now.time_since_epoch().count();
  if (second != cached.second) {
    cached.second = second;
    cached.text = format_http_date(second);
  }
  return {cached.text.data(), cached.text.size()};
}

}  // namespace quellmar::http::detail
