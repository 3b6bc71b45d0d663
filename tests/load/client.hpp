// HTTP/1.1 client pieces for the load and fault tests: coroutines over Beast
// in which every read and write has a deadline, so that no test can hang, and
// a blocking wrapper for single requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quellmar::load {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto IO_LIMIT = std::chrono::seconds(10);

// A user text that the keyword classifier routes local_only (SHELL), and one
// it routes remote_only (ARCHITECTURE).
inline constexpr std::string_view LOCAL_TEXT = "list the files in src";
inline constexpr std::string_view FORWARDED_TEXT = "design the module layout";
inline constexpr std::string_view LOCAL_ANSWER = "Task handled locally by QUELLMAR.";

struct Reply {
  unsigned status = 0;  // 0: no complete reply (refused, cut off, timed out)
  std::string body;
};

using Request = http::request<http::string_body>;

[[nodiscard]] Request get(std::string_view path);
// A chat completion request for |model| with one user message |text|.
[[nodiscard]] Request chat(std::string_view model, std::string_view text, bool stream = false);

// A keep-alive connection to 127.0.0.1:|port|.
struct Connection {
  explicit Connection(net::any_io_executor executor) : stream(std::move(executor)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

[[nodiscard]] net::awaitable<bool> connect(Connection& connection, std::uint16_t port);
// Sends |request| and reads the whole reply; status 0 on any failure.
[[nodiscard]] net::awaitable<Reply> exchange(Connection& connection, Request request);

// One request on a connection of its own, run to its end.
[[nodiscard]] Reply fetch(std::uint16_t port, Request request);

// The "requests_processed" figure of "/stats", if it answers.
[[nodiscard]] std::optional<std::uint64_t> requests_processed(std::uint16_t port);

// How many "data:" events an event stream body holds.
[[nodiscard]] std::size_t count_events(std::string_view body);

}  // namespace quellmar::load
