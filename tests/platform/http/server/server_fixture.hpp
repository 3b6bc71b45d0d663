// A Server on 127.0.0.1 port 0 with an io_context of its own run by a few
// threads, and the pieces tests build handlers and chunk sources from.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/server/raw_connection.hpp"
#include "platform/http/server/server.hpp"

namespace quellmar::http::testing {

class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerLimits limits = {}, BodyFilter reads_body = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// A gate that coroutines wait at until a thread of the test opens it.
class Gate {
 public:
  void open();
  asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool open_ = false;
  // Owned by the waiting coroutines, which the server's loop may destroy
  // before the gate.
  std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
};

// A reply with a fixed body.
Response text_response(std::uint16_t status, std::string body);

}  // namespace quellmar::http::testing
