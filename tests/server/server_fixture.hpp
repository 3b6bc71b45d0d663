// Helpers of the server's handler tests: a state built the way the router
// builds it, a blocking runner for coroutines, and readers for replies.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.hpp"
#include "platform/http/server/message.hpp"
#include "server/state.hpp"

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

// Runs |task| on an io_context of its own until it completes.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return result.get();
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

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline const HeaderList JSON_CONTENT = {{"content-type", "application/json"}};

}  // namespace quellmar::server::fixture
