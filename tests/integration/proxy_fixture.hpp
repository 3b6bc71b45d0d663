// The fixture of the integration tests: the real quellmar binary with a
// temporary configuration, a mock local model and a mock upstream on loopback,
// spoken to over HTTP/1.1 and over HTTP/2 by prior knowledge.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "integration/proxy_process.hpp"
#include "platform/http/server/curl_client.hpp"
#include "support/mock_server.hpp"

namespace quellmar::integration {

using http::testing::CurlReply;
using http::testing::CurlRequest;
using http::testing::Protocol;

// A reply of the mock local model that classifies a request as |intent| at
// |confidence| (a JSON number as written).
[[nodiscard]] mock::Response model_classifies(std::string_view intent,
                                              std::string_view confidence = "0.95");

// A JSON reply of the mock upstream.
[[nodiscard]] mock::Response upstream_json(unsigned status, std::string body,
                                           std::vector<mock::Header> headers = {});

// A chat request body with one user message.
[[nodiscard]] std::string chat_body(std::string_view user_text,
                                    std::string_view extra_members = "");

// Checks that |reply| is the 502 JSON error of an upstream failure whose
// message is "Upstream error: " + |cause| + the HTTP client's description.
void expect_upstream_error(const CurlReply& reply, std::string_view cause);

inline const std::vector<std::string> JSON_CONTENT_TYPE = {"content-type: application/json"};

class ProxyTest : public ::testing::TestWithParam<Protocol> {
 protected:
  // Starts quellmar with |settings|, the model and upstream URLs filled in
  // from the mocks when the test has set them up and left them open. Fails
  // the test (fatally) when the proxy does not start.
  void start_proxy(ProxySettings settings = {});

  // Sends |request| to the proxy over the test's protocol.
  [[nodiscard]] CurlReply send(const CurlRequest& request);
  [[nodiscard]] CurlReply get(std::string path);
  [[nodiscard]] CurlReply post_chat(std::string body,
                                    std::vector<std::string> headers = JSON_CONTENT_TYPE);

  // "requests_processed" of "/stats".
  [[nodiscard]] std::uint64_t requests_processed();

  // The lines of the proxy's log that hold |text|.
  [[nodiscard]] std::vector<std::string> log_lines_with(std::string_view text) const;

  // An address where connections are refused: an unreachable upstream or model.
  RefusingPort refusing_;
  std::unique_ptr<mock::Server> model_;
  std::unique_ptr<mock::Server> upstream_;
  std::optional<ProxyProcess> proxy_;
};

// "Http1" and "Http2" as the names of the instantiated tests.
std::string protocol_name(const ::testing::TestParamInfo<Protocol>& info);

// Every test suite runs once per protocol:
//   INSTANTIATE_TEST_SUITE_P(Protocols, Suite, ::testing::ValuesIn(PROTOCOLS), protocol_name);
inline constexpr std::array<Protocol, 2> PROTOCOLS = {Protocol::Http1, Protocol::Http2};

}  // namespace quellmar::integration
