/*
 * Checks that format_http_date turns whole seconds since the epoch into fixed-width IMF-fixdate
 * text, and that http_date_now gives the text of the current second.
 */
#include "platform/http/server/detail/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quellmar::http::detail {
namespace {

// Views the whole array rather than stopping at a terminator, so each comparison also checks that
// the text fills all HTTP_DATE_SIZE characters.
std::string_view view(const std::array<char, HTTP_DATE_SIZE>& text) {
  return {text.data(), text.size()};
}

TEST(HttpDate, IsWrittenAsImfFixdate) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784'111'777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951'782'400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1'735'689'599, "Tue, 31 Dec 2024 23:59:59 GMT"},
      {2'147'483'648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {253'402'300'799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(view(format_http_date(c.seconds)), c.text);
  }
}

// The text of the current second, whichever second that is by the time it
// is read.
TEST(HttpDate, NowIsTheCurrentSecond) {
  using std::chrono::floor;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The clock is read on both sides of http_date_now. Its text must then match one of the seconds
  // from before to after inclusive, and more than one second is tried only when a second boundary
  // passes between the readings.
  const auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
  const std::string_view now = http_date_now();
  const auto after = floor<seconds>(system_clock::now()).time_since_epoch().count();

  bool matched = false;
  for (auto second = before; second <= after; ++second) {
    matched = matched || now == view(format_http_date(second));
  }
  EXPECT_TRUE(matched) << now;
}

}  // namespace
}  // namespace quellmar::http::detail
