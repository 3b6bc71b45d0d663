// An https upstream over the wire: the binary trusts the test authority that
// SSL_CERT_FILE names, forwards and streams over TLS on pooled connections,
// and answers 502 when the upstream's certificate does not verify.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/test_tls.hpp"

namespace quellmar::integration {
namespace {

class TlsUpstreamTest : public ProxyTest {
 protected:
  void start(mock::Response upstream_reply, const mock::TlsIdentity& identity) {
    model_ = std::make_unique<mock::Server>(model_classifies("ARCHITECTURE"));
    upstream_ = std::make_unique<mock::Server>(
        [reply = std::move(upstream_reply)](const mock::RecordedRequest&) { return reply; },
        mock::ServerOptions{.tls = identity});
    start_proxy({.environment = {"SSL_CERT_FILE=" + mock::trusted_authority_file()}});
  }
};

TEST_P(TlsUpstreamTest, ForwardsOverOnePooledTlsConnection) {
  start(upstream_json(200, R"({"id":"up-1","choices":[]})"), mock::loopback_identity());
  constexpr int REQUESTS = 40;
  for (int i = 0; i < REQUESTS; ++i) {
    const CurlReply reply = post_chat(chat_body("design a system"));
    ASSERT_TRUE(reply.complete()) << reply.error();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"id":"up-1","choices":[]})");
  }
  EXPECT_EQ(upstream_->requests().size(), static_cast<std::size_t>(REQUESTS));
  // One after another: each loop of the proxy opens one connection at most,
  // and keeps it for every request after.
  EXPECT_LE(upstream_->connections_accepted(), runtime::default_thread_count());
}

TEST_P(TlsUpstreamTest, StreamsOverTls) {
  const std::vector<std::string> pieces = {"data: {\"n\":1}\n\n", "data: [DONE]\n\n"};
  start(mock::Response{.status = 200,
                       .headers = {{"content-type", "text/event-stream"}},
                       .chunks = {{.data = pieces[0]}, {.data = pieces[1]}}},
        mock::loopback_identity());
  const CurlReply reply = send({.method = "POST",
                                .path = "/v1/chat/completions",
                                .headers = JSON_CONTENT_TYPE,
                                .body = chat_body("write a haiku", R"("stream":true)")});
  ASSERT_TRUE(reply.complete()) << reply.error();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, pieces[0] + pieces[1]);
}

TEST_P(TlsUpstreamTest, AnUpstreamWhoseCertificateFailsIs502AndGetsNothing) {
  const mock::TestAuthority stranger("an authority nobody trusts");
  start(upstream_json(200, "{}"), stranger.issue({.ip_addresses = {"127.0.0.1"}}));
  const CurlReply reply = post_chat(chat_body("design a system"));
  expect_upstream_error(reply, "Failed to call upstream: ");
  EXPECT_THAT(reply.body, ::testing::HasSubstr("SSL certificate problem"));
  EXPECT_TRUE(upstream_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, TlsUpstreamTest, ::testing::ValuesIn(PROTOCOLS), protocol_name);

}  // namespace
}  // namespace quellmar::integration
