// The fixture of the load and fault tests: a fault upstream, a local model
// port that refuses connections (the keyword classifier decides), and the real
// quellmar binary in front of them, warmed up on each road. After a load,
// expect_recovered() checks that the process still serves, that its request
// counter holds exactly the chat requests accepted, and that its descriptors
// and the upstream connections are back to where they were.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>

#include <boost/asio.hpp>

#include "load/client.hpp"
#include "load/fault_upstream.hpp"
#include "load/proxy.hpp"

namespace quellmar::load {

class LoadTest : public ::testing::Test {
 protected:
  // Long enough for every stream of the tests, short of the long upstream
  // stream, so that only the proxy's own cancelling ends that one in time.
  static constexpr std::uint64_t UPSTREAM_TIMEOUT_SECS = 20;

  void SetUp() override { start(UPSTREAM_TIMEOUT_SECS); }

  void TearDown() override {
    if (HasFailure() && proxy_) {
      std::cerr << "quellmar's output, last part:\n" << proxy_->output_tail() << "\n";
    }
  }

  void start(std::uint64_t upstream_timeout_secs) {
    raise_descriptor_limit(16384);
    // Bound and not listening: connections to it are refused at once.
    refusing_.open(net::ip::tcp::v4());
    refusing_.bind({net::ip::address_v4::loopback(), 0});
    auto proxy = Proxy::start({.upstream_port = upstream_.port(),
                               .model_port = refusing_.local_endpoint().port(),
                               .upstream_timeout_secs = upstream_timeout_secs});
    ASSERT_TRUE(proxy.has_value()) << proxy.error();
    proxy_.emplace(std::move(*proxy));

    // Each road on each of the process's worker loops (one per core, each
    // given the next connection in turn), so that what a loop makes on its
    // first use is part of the baseline.
    const std::size_t loops = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < loops; ++i) {
      ASSERT_EQ(fetch(port(), get("/health")).status, 200u);
    }
    for (std::size_t i = 0; i < loops; ++i) {
      ASSERT_EQ(fetch(port(), chat("ok", LOCAL_TEXT)).status, 200u);
    }
    for (std::size_t i = 0; i < loops; ++i) {
      ASSERT_EQ(fetch(port(), chat("ok", FORWARDED_TEXT)).status, 200u);
    }
    for (std::size_t i = 0; i < loops; ++i) {
      ASSERT_EQ(fetch(port(), chat("stream-short", LOCAL_TEXT, true)).status, 200u);
    }
    accepted_ = 3 * loops;
    ASSERT_EQ(upstream_.wait_until_idle(), 0u);
    baseline_ = proxy_->settled_descriptors();
  }

  [[nodiscard]] std::uint16_t port() const { return proxy_->port(); }

  void expect_recovered() {
    ASSERT_TRUE(proxy_->running()) << "quellmar ended:\n" << proxy_->output_tail();
    auto health = fetch(port(), get("/health"));
    EXPECT_EQ(health.status, 200u);
    EXPECT_NE(health.body.find(R"("status":"healthy")"), std::string::npos) << health.body;
    EXPECT_EQ(requests_processed(port()), accepted_);
    EXPECT_EQ(upstream_.wait_until_idle(), 0u) << "upstream connections left open";
    EXPECT_LE(proxy_->wait_for_descriptors(baseline_), baseline_) << "descriptors left open";
  }

  FaultUpstream upstream_;
  net::io_context io_;
  net::ip::tcp::socket refusing_{io_};
  std::optional<Proxy> proxy_;
  std::uint64_t accepted_ = 0;  // chat requests whose body the proxy accepted
  std::size_t baseline_ = 0;
};

}  // namespace quellmar::load
