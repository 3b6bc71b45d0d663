/*
 * Tests upstream_chat_url and is_relayable_header_value. The URL cases show the chat path appended
 * to the setting exactly as written, with no slash trimming and no query handling. The header
 * cases accept tab and bytes of 0x80 and above, and refuse every other control byte, DEL and any
 * value longer than MAX_RELAYED_HEADER_VALUE.
 */
#include "server/forward.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace quellmar::server {
namespace {

using fixture::make_state;

TEST(UpstreamChatUrlTest, AppendsTheChatPathToTheSettingAsWritten) {
  struct Case {
    std::string upstream_url;
    std::string url;
  };
  // A trailing slash doubles it, a base path repeats /v1, and a query ends up before the appended
  // path.
  const Case cases[] = {
      {"https://api.openai.com", "https://api.openai.com/v1/chat/completions"},
      {"https://api.openai.com/", "https://api.openai.com//v1/chat/completions"},
      {"https://example.test/v1", "https://example.test/v1/v1/chat/completions"},
      {"http://127.0.0.1:9000/base?x=1", "http://127.0.0.1:9000/base?x=1/v1/chat/completions"},
      {"", "/v1/chat/completions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream_url);
    config::Config config;
    config.server.upstream_url = c.upstream_url;
    EXPECT_EQ(upstream_chat_url(*make_state(config)), c.url);
  }
}

TEST(RelayableHeaderValueTest, RefusesControlBytesButTabAndValuesPastTheBound) {
  struct Case {
    std::string name;
    std::string value;
    bool relayable;
  };
  // The CR and LF cases carry a second header line, which must not be relayed.
  const std::vector<Case> cases = {
      {"plain", "req-42 \"quoted\"", true},
      {"empty", "", true},
      {"a tab", "a\tb", true},
      {"bytes of 128 and more", "caf\xc3\xa9 \xff", true},
      {"at the bound", std::string(MAX_RELAYED_HEADER_VALUE, 'v'), true},
      {"one byte past it", std::string(MAX_RELAYED_HEADER_VALUE + 1, 'v'), false},
      {"CR", "abc\rSet-Cookie: injected=1", false},
      {"LF", "abc\nSet-Cookie: injected=1", false},
      {"NUL", std::string("a\0b", 3), false},
      {"0x01", "a\x01", false},
      {"vertical tab", "a\x0b", false},
      {"an escape sequence", "\x1b[31mred", false},
      {"DEL", "a\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_relayable_header_value(c.value), c.relayable);
  }
}

}  // namespace
}  // namespace quellmar::server
