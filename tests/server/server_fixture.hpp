// Helpers of the server's handler tests: a state built the way the router
// builds it, a blocking runner for coroutines, and readers for replies.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "platform/http/server/message.hpp"
#include "platform/runtime/runtime.hpp"
#include "server/proxy_server.hpp"
#include "support/refusing_port.hpp"

namespace quellmar::server::fixture {

// The router's copy of the state of a server built from |config|.
inline std::shared_ptr<const AppState> make_state(config::Config config) {
  auto server = ProxyServer::create(std::move(config));
  if (!server) {
    ADD_FAILURE() << "ProxyServer::create failed: " << server.error().display();
    std::abort();
  }
  return std::make_shared<const AppState>(server->state().clone());
}

// A loop of one worker thread that the test thread hands coroutines to. The
// upstream client binds to the loop it first sends on, so a test keeps one
// loop for all its calls and destroys its state before the loop.
class Loop {
 public:
  Loop() : runtime_(start()) {}

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

 private:
  static runtime::Runtime start() {
    auto runtime = runtime::Runtime::start(1);
    if (!runtime) {
      std::abort();  // no thread for the loop: nothing in these tests can run
    }
    return std::move(*runtime);
  }

  runtime::Runtime runtime_;
};

// Runs |task| on a loop of its own, for handlers that send nothing upstream.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  return Loop().run(std::move(task));
}

// The body of a reply that has its bytes at hand.
inline std::string body_of(const http::Response& response) {
  const auto* bytes = std::get_if<std::string>(&response.body);
  if (bytes == nullptr) {
    ADD_FAILURE() << "the reply body is a stream";
    return {};
  }
  return *bytes;
}

// The headers of a reply as (name, value) pairs, in order.
inline std::vector<std::pair<std::string, std::string>> headers_of(const http::Response& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const http::Header& header : response.headers) {
    headers.emplace_back(header.name, header.value);
  }
  return headers;
}

// Where connections are refused: an unreachable upstream or model.
using mock::RefusingPort;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline const HeaderList JSON_CONTENT = {{"content-type", "application/json"}};

}  // namespace quellmar::server::fixture
