// An HTTP/2 client (prior knowledge) that opens 100 streams at once on one
// connection: small routes, local answers and event streams side by side.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "load/fixture.hpp"

namespace quellmar::load {
namespace {

struct Transfer {
  enum class Kind { health, local, stream } kind;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{curl_easy_init(), &curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                      &curl_slist_free_all};
  std::string request_body;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* transfer) {
  static_cast<Transfer*>(transfer)->body.append(data, size * count);
  return size * count;
}

void prepare(Transfer& transfer, std::uint16_t port) {
  CURL* easy = transfer.easy.get();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (transfer.kind == Transfer::Kind::health) {
    curl_easy_setopt(easy, CURLOPT_URL, (base + "/health").c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_URL, (base + "/v1/chat/completions").c_str());
    auto request = transfer.kind == Transfer::Kind::local ? chat("ok", LOCAL_TEXT)
                                                          : chat("stream-short", LOCAL_TEXT, true);
    transfer.request_body = request.body();
    transfer.headers.reset(curl_slist_append(nullptr, "content-type: application/json"));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.request_body.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);  // wait for the one connection
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

TEST_F(LoadTest, HundredConcurrentStreamsOnOneHttp2Connection) {
  constexpr std::size_t STREAMS = 100;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi{curl_multi_init(),
                                                              &curl_multi_cleanup};
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(STREAMS));

  std::vector<std::unique_ptr<Transfer>> transfers;
  for (std::size_t i = 0; i < STREAMS; ++i) {
    auto kind = i % 4 == 0   ? Transfer::Kind::local
                : i % 4 == 1 ? Transfer::Kind::stream
                             : Transfer::Kind::health;
    auto& transfer = transfers.emplace_back(std::make_unique<Transfer>(kind));
    prepare(*transfer, port());
    curl_multi_add_handle(multi.get(), transfer->easy.get());
  }
  accepted_ += STREAMS / 2;

  int running = 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    curl_multi_perform(multi.get(), &running);
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  EXPECT_EQ(running, 0) << "transfers still running at the deadline";

  long connections = 0;
  for (auto& transfer : transfers) {
    SCOPED_TRACE(transfer->request_body);
    long status = 0;
    long version = 0;
    long opened = 0;
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_NUM_CONNECTS, &opened);
    connections += opened;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
    switch (transfer->kind) {
      case Transfer::Kind::health:
        EXPECT_NE(transfer->body.find(R"("status":"healthy")"), std::string::npos);
        break;
      case Transfer::Kind::local:
        EXPECT_NE(transfer->body.find(LOCAL_ANSWER), std::string::npos) << transfer->body;
        break;
      case Transfer::Kind::stream:
        EXPECT_EQ(count_events(transfer->body), SHORT_STREAM_EVENTS + 1) << transfer->body;
        break;
    }
    curl_multi_remove_handle(multi.get(), transfer->easy.get());
  }
  EXPECT_EQ(connections, 1) << "the streams did not share one connection";

  transfers.clear();
  multi.reset();
  expect_recovered();
}

}  // namespace
}  // namespace quellmar::load
