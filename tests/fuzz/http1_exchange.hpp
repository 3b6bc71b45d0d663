// Serves what a client sends on one HTTP/1.1 connection with the real
// connection code over an in-memory stream, read in pieces of a set size, and
// gives back what the server wrote: for targets that check what a handler
// makes of a request however its bytes arrive.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.hpp"
#include "platform/http/server/detail/connection.hpp"
#include "platform/http/server/detail/memory_stream.hpp"

namespace quellmar::fuzz {

inline std::string exchange_http1(std::string input, std::size_t read_size,
                                  std::shared_ptr<const http::detail::ConnectionContext> context) {
  boost::asio::io_context io;
  http::detail::MemoryStream stream(io.get_executor(), std::move(input), read_size);
  bool ended = false;
  boost::asio::co_spawn(io, http::detail::serve_http1(stream, std::string(), std::move(context)),
                        [&ended](const std::exception_ptr& failure) {
                          check(!failure, "an exception left the connection");
                          ended = true;
                        });
  io.run();
  check(ended, "the connection did not end with its input");
  return stream.output();
}

}  // namespace quellmar::fuzz
