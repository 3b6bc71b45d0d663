// Reads what an HTTP/1.1 server wrote back as a sequence of replies, with
// Beast's response parser: a fuzz target can then tell each reply's status and
// body, and where the bytes stop making sense as replies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_check.hpp"

namespace quellmar::fuzz {

struct Reply {
  unsigned status = 0;
  unsigned version = 11;
  std::string body;
  // The output held the whole reply.
  bool complete = false;
  // The connection stays open after it.
  bool keep_alive = true;
  // Neither a length nor the chunked coding: the end of the connection ends it.
  bool ends_with_connection = false;
  bool chunked = false;
};

class ReplyReader {
 public:
  explicit ReplyReader(std::string_view output) : rest_(output) {}

  [[nodiscard]] bool at_end() const { return rest_.empty(); }

  // The next reply, read as one to a HEAD request when |head| (it has no
  // body); nothing at the end of the output. A reply that the output ends
  // inside comes back not complete; bytes that no reply can start with fail
  // the check.
  std::optional<Reply> next(bool head) {
    if (rest_.empty()) {
      return std::nullopt;
    }
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    while (!rest_.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(rest_.data(), rest_.size()), ec);
      rest_.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) {
          rest_ = {};  // the output ends inside a line or a header section
          break;
        }
        continue;
      }
      check(!ec, "the server wrote bytes that are not a reply");
    }
    Reply reply;
    if (parser.is_header_done()) {
      const auto& message = parser.get();
      reply.status = message.result_int();
      reply.version = message.version();
      reply.keep_alive = message.keep_alive();
      reply.chunked = parser.chunked();
      reply.ends_with_connection = !head && !parser.chunked() && !parser.content_length() &&
                                   reply.status >= 200 && reply.status != 204 &&
                                   reply.status != 304;
    }
    if (!parser.is_done() && rest_.empty() && parser.is_header_done() &&
        reply.ends_with_connection) {
      // A body without framing ends with the connection, here with the output.
      parser.put_eof(ec);
    }
    reply.complete = parser.is_done();
    reply.body = parser.get().body();
    if (!reply.complete) {
      check(rest_.empty(), "a reply stops short before the end of the output");
    }
    return reply;
  }

 private:
  std::string_view rest_;
};

}  // namespace quellmar::fuzz
