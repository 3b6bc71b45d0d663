#include "platform/text/detail/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace quellmar::detail {
namespace {

// Whether |text| is a run of whole sequences that decode_utf8 accepts.
bool decodes_whole(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) {
      return false;
    }
    text.remove_prefix(decoded->length);
  }
  return true;
}

// The check that every JSON string goes through follows decode_utf8's rules
// exactly, for every lead and second byte, with the bytes after them at each
// border of the continuation range, cut short or not, on its own and after a
// run of ASCII that the check takes 16 bytes at a time.
TEST(Utf8, CheckingAgreesWithDecoding) {
  const unsigned char thirds[] = {0x7F, 0x80, 0xBF, 0xC0};
  const unsigned char fourths[] = {0x80, 0xC0};
  constexpr std::size_t ASCII = 17;
  std::array<char, ASCII + 4 + ASCII> buffer{};
  buffer.fill('a');
  const auto agree = [&](std::size_t length) {
    const std::string_view after_ascii(buffer.data(), ASCII + length);
    const std::string_view alone = after_ascii.substr(ASCII);
    const std::string_view before_ascii(buffer.data() + ASCII, length + ASCII);
    for (const std::string_view text : {alone, after_ascii, before_ascii}) {
      if (is_valid_utf8(text) != decodes_whole(text)) {
        return false;
      }
    }
    return true;
  };
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    buffer[ASCII] = static_cast<char>(lead);
    ASSERT_TRUE(agree(1)) << "lead " << lead;
    for (unsigned second = 0; second <= 0xFF; ++second) {
      buffer[ASCII + 1] = static_cast<char>(second);
      ASSERT_TRUE(agree(2)) << "lead " << lead << " second " << second;
      for (const unsigned char third : thirds) {
        buffer[ASCII + 2] = static_cast<char>(third);
        ASSERT_TRUE(agree(3)) << "lead " << lead << " second " << second << " third " << int{third};
        for (const unsigned char fourth : fourths) {
          buffer[ASCII + 3] = static_cast<char>(fourth);
          ASSERT_TRUE(agree(4)) << "lead " << lead << " second " << second << " third "
                                << int{third} << " fourth " << int{fourth};
        }
        buffer[ASCII + 3] = 'a';
      }
      buffer[ASCII + 2] = 'a';
    }
    buffer[ASCII + 1] = 'a';
  }
}

TEST(Utf8, EncodingReadsBack) {
  for (const char32_t code_point : {0x0U, 0x7FU, 0x80U, 0x7FFU, 0x800U, 0xD7FFU, 0xE000U, 0xFFFDU,
                                    0xFFFFU, 0x10000U, 0x10FFFFU}) {
    SCOPED_TRACE(static_cast<unsigned>(code_point));
    std::string text;
    append_utf8(text, code_point);
    const auto decoded = decode_utf8(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->code_point, code_point);
    EXPECT_EQ(decoded->length, text.size());
  }
}

}  // namespace
}  // namespace quellmar::detail
