// The Date field that every reply carries (RFC 9110 section 6.6.1), in the
// IMF-fixdate form of RFC 9110 section 5.6.7: "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quellmar::http::detail {

constexpr std::size_t HTTP_DATE_SIZE = 29;

// |seconds| since 1970-01-01 00:00:00 UTC, from that instant up to the end
// of the year 9999, as IMF-fixdate.
[[nodiscard]] std::array<char, HTTP_DATE_SIZE> format_http_date(std::int64_t seconds) noexcept;

// The wall clock's time as IMF-fixdate. Formatted once per second on each
// thread rather than per reply; the text stays valid on the calling thread
// until its next call.
[[nodiscard]] std::string_view http_date_now() noexcept;

}  // namespace quellmar::http::detail
