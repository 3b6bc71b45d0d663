// Scripts for the mock server: which response each request gets, written as
// text so that a spawned mock server can be told from the command line.
//
//   # A '#' line and a blank line are ignored.
//   route POST /v1/chat/completions   a rule: method ("*": any) and path
//   response 200                      the rule's next response, by its status
//   header content-type: application/json
//   delay 250                         milliseconds before the head
//   body {"id":"x"}                   appended to the body
//   chunk 100 data: {}\n\n            a chunk, written 100 ms after the last
//   hold                              each chunk after the first waits for a release
//   cut 10                            close the connection after 10 body bytes
//   raw HTTP/1.1 200\r\n               bytes sent instead of the response, then close
//
// The text after "body", "raw" and a chunk's delay takes the escapes \n, \r,
// \t, \\, \" and \xHH; nothing else is added (no line feed at its end). A
// rule's responses are given in turn, the last one repeating. A request that
// no rule matches gets 404. A rule's path matches the request target's path
// (query left out), also for an absolute-form target.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/mock_server.hpp"

namespace quellmar::mock {

struct Rule {
  std::string method{};  // "*" matches any
  std::string path{};
  std::vector<Response> responses{};
};

struct Script {
  std::vector<Rule> rules{};
};

// The script in |text|, or a message naming the first line it cannot read.
[[nodiscard]] std::expected<Script, std::string> parse_script(std::string_view text);

// A handler that answers by |script|. Not thread-safe; the server calls it
// from one thread.
[[nodiscard]] Server::Handler script_handler(Script script);

}  // namespace quellmar::mock
