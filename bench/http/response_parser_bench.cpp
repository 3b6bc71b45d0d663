// The client's response reader over whole replies as one read gives them: the
// head of a typical upstream reply with a JSON body, and an event stream of
// small chunks.
#include <string>

#include <benchmark/benchmark.h>

#include "platform/http/client/detail/response_parser.hpp"

namespace {

using quellmar::http::detail::ResponseParser;

// Shared by both replies; each builder appends its own framing header and the blank line that ends
// the head.
const std::string HEAD =
    "HTTP/1.1 200 OK\r\n"
    "Date: Tue, 15 Dec 2026 10:00:00 GMT\r\n"
    "Content-Type: application/json\r\n"
    "Connection: keep-alive\r\n"
    "access-control-expose-headers: X-Request-ID\r\n"
    "openai-organization: bench\r\n"
    "openai-processing-ms: 412\r\n"
    "openai-version: 2020-10-01\r\n"
    "strict-transport-security: max-age=31536000; includeSubDomains; preload\r\n"
    "x-ratelimit-limit-requests: 10000\r\n"
    "x-ratelimit-remaining-requests: 9999\r\n"
    "x-request-id: req_0123456789abcdef0123456789abcdef\r\n"
    "cf-cache-status: DYNAMIC\r\n"
    "Server: cloudflare\r\n";

std::string json_reply() {
  const std::string body(1200, 'j');
  // The Content-Length is taken from the body itself, so it is always 1200 and matches the bytes
  // that follow.
  return HEAD + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string event_stream() {
  std::string reply = HEAD + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"word \"}}]}\n\n";
  char size[16];
  for (int i = 0; i < 50; ++i) {
    // Each chunk's size line is in hex: the 51-byte event gives "33\r\n", well inside the 16-byte
    // buffer.
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    reply.append(size, static_cast<std::size_t>(n));
    reply += event;
    reply += "\r\n";
  }
  // The zero-size chunk and its empty line close the chunked body; without them the reply would
  // have no end.
  reply += "0\r\n\r\n";
  return reply;
}

// Reads |reply| whole, as the transport does: the head, then piece by piece.
void read_reply(benchmark::State& state, const std::string& reply) {
  ResponseParser parser;
  std::size_t body = 0;
  for (auto _ : state) {
    // Resetting at the top of each pass lets one parser serve every iteration.
    parser.reset(false);
    std::string_view rest = reply;
    while (!parser.done()) {
      auto step = parser.parse(rest);
      // A step that fails or takes no bytes would leave the loop spinning on the same input, so
      // the run stops with an error.
      if (!step || step->consumed == 0) {
        state.SkipWithError("the reply did not parse");
        return;
      }
      // Summed over all iterations and handed to DoNotOptimize so the body pieces cannot be
      // optimized away.
      body += step->body.size();
      rest.remove_prefix(step->consumed);
    }
    parser.headers().clear();
  }
  benchmark::DoNotOptimize(body);
  // Throughput counts the whole reply, head and chunk framing included, not only the body bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}

void BM_JsonReply(benchmark::State& state) {
  read_reply(state, json_reply());
}
BENCHMARK(BM_JsonReply);

void BM_EventStream(benchmark::State& state) {
  read_reply(state, event_stream());
}
BENCHMARK(BM_EventStream);

}  // namespace

BENCHMARK_MAIN();
