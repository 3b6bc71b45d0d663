/*
 * Tests the HTTP client's charset helpers: charset_parameter pulls the charset value out of a
 * Content-Type header, and decode_text turns a body's bytes into UTF-8 using that charset or a
 * leading byte-order mark. Each test walks a table of cases, and SCOPED_TRACE names the row that
 * failed.
 */
#include "platform/http/client/detail/charset.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::http::detail {
namespace {

TEST(CharsetParameterTest, FindsTheCharsetAmongTheParameters) {
  struct Case {
    std::string content_type;
    std::optional<std::string> charset;
  };
  // The name matches in any case and may have spaces around the equals sign. Quoted values lose
  // their quotes and backslash escapes, and a semicolon inside quotes splits nothing. The first of
  // two charset parameters wins, and a bare name gives nullopt.
  const std::vector<Case> cases = {
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain; CharSet = latin1 ", "latin1"},
      {"text/plain; format=flowed; charset=koi8-r", "koi8-r"},
      {R"(text/plain; charset="utf-16")", "utf-16"},
      {R"(text/plain; name="a;charset=x"; charset=utf-8)", "utf-8"},
      {R"(text/plain; charset="a\"b")", R"(a"b)"},
      {"text/plain; charset=first; charset=second", "first"},
      {"text/plain; charsetx=nope", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"charset=utf-8", std::nullopt},  // a media type, not a parameter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(charset_parameter(c.content_type), c.charset);
  }
}

TEST(DecodeTextTest, DecodesByCharsetAndByteOrderMark) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> charset;
    std::string text;
  };
  // The table fixes these rules: no charset, an empty one or an unknown one means UTF-8, and a
  // byte-order mark overrides the declared charset and is removed. Malformed input is replaced,
  // never rejected, with a count of replacements that depends on the kind of fault.
  const std::vector<Case> cases = {
      {"no charset is UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"an unknown charset is UTF-8", "caf\xC3\xA9", "x-unheard-of", "caf\xC3\xA9"},
      {"an empty charset is UTF-8", "caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"latin-1", "caf\xE9", "ISO-8859-1", "caf\xC3\xA9"},
      // The web reads ISO-8859-1 as windows-1252, where 0x80 is the euro sign.
      {"latin-1 as the web reads it", "\x80", "latin1", "\xE2\x82\xAC"},
      {"us-ascii as the web reads it", "\xE9", "us-ascii", "\xC3\xA9"},
      {"a charset name in any case", "caf\xE9", "Iso-8859-1", "caf\xC3\xA9"},
      {"koi8-r", "\xF0\xD2\xC9", "koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"utf-16 without a mark is little-endian", std::string("h\0i\0", 4), "utf-16", "hi"},
      {"utf-16be", std::string("\0h\0i", 4), "UTF-16BE", "hi"},
      {"a UTF-8 mark is dropped", "\xEF\xBB\xBFhi", std::nullopt, "hi"},
      {"a UTF-8 mark wins over the charset", "\xEF\xBB\xBF\xC3\xA9", "latin1", "\xC3\xA9"},
      {"a UTF-16LE mark wins", std::string("\xFF\xFEh\0i\0", 6), "utf-8", "hi"},
      {"a UTF-16BE mark wins", std::string("\xFE\xFF\0h\0i", 6), "latin1", "hi"},
      {"a stray byte",
       "a\xFF"
       "b",
       std::nullopt,
       "a\xEF\xBF\xBD"
       "b"},
      {"a truncated sequence at the end", "a\xE2\x82", "utf-8", "a\xEF\xBF\xBD"},
      {"an encoded surrogate", "\xED\xA0\x80", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an overlong form", "\xC0\xAF", "utf-8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a lone UTF-16 surrogate", std::string("\x00\xD8x\0", 4), "utf-16le", "\xEF\xBF\xBDx"},
      {"a byte shift_jis leaves unmapped", "\x82\xA0\x80", "shift_jis", "\xE3\x81\x82\xEF\xBF\xBD"},
      {"an empty body", "", "latin1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // decode_text takes an optional string_view, so the case's owned optional string is rewrapped
    // as a view of its storage, which outlives the call.
    const std::optional<std::string_view> charset =
        c.charset ? std::optional<std::string_view>(*c.charset) : std::nullopt;
    EXPECT_EQ(decode_text(c.bytes, charset), c.text);
  }
}

TEST(DecodeTextTest, DecodesBodiesLargerThanItsWorkingBuffers) {
  std::string bytes;
  std::string text;
  // 100,000 rounds give 200,000 input bytes and 400,000 output bytes, since each input byte
  // becomes two. A decoder working through fixed buffers therefore has to refill them many times.
  for (int i = 0; i < 100'000; ++i) {
    bytes += "\xE9\xFC";
    text += "\xC3\xA9\xC3\xBC";
  }
  EXPECT_EQ(decode_text(bytes, "latin1"), text);
}

}  // namespace
}  // namespace quellmar::http::detail
