/*
 * Exercises the HTTP client end to end against local mock servers: request encoding, status and
 * header access, streamed and whole bodies, time limits, error kinds, redirects, charset decoding,
 * and use from many coroutines and loops. Most tests use the ClientTest fixture, whose two-loop
 * runtime drives each coroutine to completion with block_on while the shared client sends. Errors
 * are checked by kind and by substrings of their messages. The last test builds its own io_context
 * to check that a client leaves no work behind on it.
 */
#include "platform/http/client/client.hpp"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/environment.hpp"
#include "support/mock_server.hpp"
#include "support/refusing_port.hpp"

namespace quellmar::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mock::reply;
using ::testing::HasSubstr;

using Result = std::expected<ClientResponse, ClientError>;
// A bound on the bodies read whole that none of the tests' bodies reaches.
constexpr std::size_t ANY_SIZE = std::numeric_limits<std::size_t>::max();

// Calls mock::clear_proxy_environment during static initialisation, before any test body runs,
// only for its effect; the bool itself is never read.
[[maybe_unused]] const bool PROXIES_CLEARED = mock::clear_proxy_environment();

// Only the URL is set; method, headers, body and timeout keep ClientRequest's defaults.
ClientRequest get(std::string url) {
  ClientRequest request;
  request.url = std::move(url);
  return request;
}

// The body of a GET to |url|, or the text of the error that ended it. Takes the
// client by value: the coroutine may outlive the caller's handle.
asio::awaitable<std::string> fetch_body(Client client, std::string url) {
  // A failed send and a failed body read both become message text, so a caller comparing against
  // the expected body sees the error in the failure output.
  Result response = co_await client.send(get(std::move(url)));
  if (!response) {
    co_return response.error().message();
  }
  auto body = co_await response->bytes(ANY_SIZE);
  co_return body ? *body : body.error().message();
}

// Headers default to none, so the request carries only what the client adds itself, which
// SendsTheRequestAsGiven and the content-type test rely on.
ClientRequest post(std::string url, std::string body, ClientHeaders headers = {}) {
  ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = std::move(headers);
  return request;
}

class ClientTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine finishes on the runtime, then returns its value.
    return runtime_.block_on(std::move(task));
  }

  // Sends |request| and reads the whole body.
  struct Exchange {
    std::uint16_t status = 0;
    ClientHeaders headers;
    std::string url;
    // The body keeps its own error, so a test can tell a failed send (the outer expected) from a
    // head that arrived followed by a body that failed.
    std::expected<std::string, ClientError> body;
  };
  std::expected<Exchange, ClientError> exchange(ClientRequest request) {
    // The lambda captures request by reference; that holds because run blocks until the coroutine
    // is done.
    return run([&]() -> asio::awaitable<std::expected<Exchange, ClientError>> {
      Result response = co_await client_.send(std::move(request));
      if (!response) {
        co_return std::unexpected(response.error());
      }
      Exchange result;
      result.status = response->status();
      result.headers = response->headers();
      result.url = response->url();
      result.body = co_await response->bytes(ANY_SIZE);
      co_return result;
    }());
  }

  // Two loops, so ServesRequestsFromSeveralLoopsOnOneClient has two executors to spread its
  // requests over.
  runtime::Runtime runtime_ = *runtime::Runtime::start(2);
  Client client_ = *Client::create();
};

TEST_F(ClientTest, GivesStatusHeadersAndBody) {
  // Besides the headers given here, the test expects content-length 7, the length of "created".
  mock::Server server(reply(201, "created", {{"X-Request-Id", "abc"}, {"Set-Thing", "1"}}));
  const auto result = exchange(get(server.url("/v1/items?x=1")));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status, 201);
  EXPECT_THAT(result->headers, ::testing::Contains(ClientHeader{"X-Request-Id", "abc"}));
  EXPECT_THAT(result->headers, ::testing::Contains(ClientHeader{"content-length", "7"}));
  EXPECT_EQ(result->body, "created");
  EXPECT_EQ(result->url, server.url("/v1/items?x=1"));
}

TEST_F(ClientTest, LooksUpHeadersWithoutRegardToCase) {
  // Two headers differ only in case; a lookup by a third spelling returns the first of them in
  // order.
  mock::Server server(reply(200, "", {{"X-Request-Id", "first"}, {"x-request-id", "second"}}));
  const auto value = run([&]() -> asio::awaitable<std::optional<std::string>> {
    Result response = co_await client_.send(get(server.url("/")));
    if (!response) {
      co_return std::nullopt;
    }
    co_return std::optional<std::string>(response->header("x-REQUEST-id"));
  }());
  EXPECT_EQ(value, "first");
}

// An error status is a response like any other, and a 3xx without a place to
// go is not followed.
TEST_F(ClientTest, ErrorAndUnfollowableStatusesAreResponses) {
  struct Case {
    unsigned status;
    std::string body;
  };
  // The 301 here carries no location header, so it comes back as a plain response, not an error
  // and not a follow.
  const std::vector<Case> cases = {
      {200, "ok"},        {204, ""},          {301, "moved, but where"},
      {404, "not found"}, {429, "slow down"}, {500, "Internal failure"},
      {503, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    mock::Server server(reply(c.status, c.body));
    const auto result = exchange(get(server.url("/")));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
  }
}

TEST_F(ClientTest, SendsTheRequestAsGiven) {
  mock::Server server(reply(200, "{}"));
  const std::string body = R"({"model":"m","stream":false})";
  const auto result = exchange(post(
      server.url("/v1/chat/completions"), body,
      {{"content-type", "application/json"}, {"authorization", "Bearer token"}, {"x-empty", ""}}));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const mock::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("authorization"), "Bearer token");
  EXPECT_EQ(request.header("x-empty"), "");
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(request.header("expect"), std::nullopt) << "a large body must not wait for 100";
  EXPECT_EQ(request.header("user-agent"), std::nullopt);
}

TEST_F(ClientTest, ABodyWithoutContentTypeIsNotLabelledAsAForm) {
  mock::Server server(reply(200, ""));
  ASSERT_TRUE(exchange(post(server.url("/"), "raw")).has_value());
  EXPECT_EQ(server.requests().at(0).header("content-type"), std::nullopt);
}

TEST_F(ClientTest, StreamsTheBodyChunkByChunkAsItArrives) {
  mock::Response stream = reply(200, "", {{"content-type", "text/event-stream"}});
  stream.chunks = {{"data: one\n\n"}, {"data: two\n\n"}, {"data: three\n\n"}};
  stream.hold_chunks = true;  // each chunk after the first waits for the test
  mock::Server server(stream);

  const auto chunks = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    Result response = co_await client_.send(get(server.url("/stream")));
    if (!response) {
      ADD_FAILURE() << response.error().message();
      co_return seen;
    }
    for (;;) {
      // next_chunk yields an error, nullopt once the body is over, or the next chunk.
      auto chunk = co_await response->next_chunk();
      if (!chunk) {
        ADD_FAILURE() << chunk.error().message();
        break;
      }
      if (!*chunk) {
        break;
      }
      seen.push_back(**chunk);
      // The server sends the next chunk only now: had the client waited for
      // the whole body, this loop would never get here.
      server.release_chunk();
    }
    co_return seen;
  }());
  EXPECT_THAT(chunks, ::testing::ElementsAre("data: one\n\n", "data: two\n\n", "data: three\n\n"));
}

TEST_F(ClientTest, ASlowConsumerPausesTheTransfer) {
  // Well beyond what the kernel's socket buffers hold on loopback.
  constexpr std::size_t BODY_SIZE = 16 * 1024 * 1024;
  std::string body(BODY_SIZE, '\0');
  // The letter changes every 4096 bytes, so a chunk that is lost, repeated or reordered makes the
  // received body differ from the one sent.
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + (i / 4096) % 26);
  }
  mock::Server server(reply(200, body));

  struct Outcome {
    std::size_t written_while_stalled = 0;
    std::size_t largest_chunk = 0;
    std::string received;
  };
  const Outcome outcome = run([&]() -> asio::awaitable<Outcome> {
    Outcome result;
    Result response = co_await client_.send(get(server.url("/big")));
    if (!response) {
      ADD_FAILURE() << response.error().message();
      co_return result;
    }
    // Stop reading, and watch the server until it cannot write any further.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    std::size_t written = server.body_bytes_written();
    // Waits in 20 ms steps until the server's written count stays unchanged ten steps in a row
    // (200 ms) or the whole body is out. A client that kept reading would let the count reach
    // BODY_SIZE.
    for (int unchanged = 0; unchanged < 10 && written < BODY_SIZE;) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
      const std::size_t now = server.body_bytes_written();
      // Any progress resets the run of unchanged steps to zero.
      unchanged = now == written ? unchanged + 1 : 0;
      written = now;
    }
    result.written_while_stalled = written;
    // Reading now resumes; the body must still arrive whole and in chunks no larger than
    // MAX_CHUNK_SIZE.
    for (;;) {
      auto chunk = co_await response->next_chunk();
      if (!chunk || !*chunk) {
        break;
      }
      result.largest_chunk = std::max(result.largest_chunk, (*chunk)->size());
      result.received += **chunk;
    }
    co_return result;
  }());
  EXPECT_LT(outcome.written_while_stalled, BODY_SIZE)
      << "the client kept reading although nobody consumed the body";
  EXPECT_LE(outcome.largest_chunk, MAX_CHUNK_SIZE);
  EXPECT_TRUE(outcome.received == body) << "received " << outcome.received.size() << " bytes";
}

TEST_F(ClientTest, DroppingTheResponseMidBodyCancelsTheTransfer) {
  // 67,108,864 bytes, far more than one chunk, so the transfer is still under way when the
  // coroutine returns and the response is destroyed.
  mock::Server server(reply(200, std::string(64 * 1024 * 1024, 'x')));
  const bool read_one = run([&]() -> asio::awaitable<bool> {
    Result response = co_await client_.send(get(server.url("/big")));
    if (!response) {
      co_return false;
    }
    const auto chunk = co_await response->next_chunk();
    co_return chunk.has_value();
  }());
  ASSERT_TRUE(read_one);
  EXPECT_TRUE(server.wait_for_abandoned(1)) << "the connection stayed open";

  // A fresh server and exchange show that the abandoned transfer left the client usable.
  mock::Server next(reply(200, "still here"));
  const auto after = exchange(get(next.url("/")));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "still here");
}

TEST_F(ClientTest, TheTimeLimitCoversTheWholeExchange) {
  struct Case {
    std::string name;
    mock::Response response;
    bool head_arrives;
  };
  // One response stalls before its head and the other after its first chunk; both 30 s delays
  // dwarf the 300 ms limit.
  mock::Response slow_head = reply(200, "late");
  slow_head.head_delay = 30s;
  mock::Response stalled_body = reply(200, "");
  stalled_body.chunks = {{"first"}, {"never in time", 30s}};
  const std::vector<Case> cases = {
      {"the head is late", slow_head, false},
      {"the body stalls", stalled_body, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server server(c.response);
    ClientRequest request = get(server.url("/slow"));
    request.timeout = 300ms;
    const auto result = exchange(std::move(request));
    // When the head arrived, the timeout surfaces as the body's error; otherwise it is the send's
    // error. Either way it must be the same Timeout kind.
    const ClientError error = result ? result->body.error() : result.error();
    if (result) {
      EXPECT_TRUE(c.head_arrives);
      EXPECT_FALSE(result->body.has_value());
    } else {
      EXPECT_FALSE(c.head_arrives);
    }
    EXPECT_TRUE(error.is_timeout()) << error.message();
    EXPECT_EQ(error.kind(), ClientErrorKind::Timeout);
    EXPECT_THAT(error.message(), HasSubstr("timed out"));
    EXPECT_THAT(error.message(), HasSubstr(server.url("/slow")));
    EXPECT_THAT(error.debug(), ::testing::StartsWith("Timeout(\""));
  }
}

TEST_F(ClientTest, TheClientsTimeLimitAppliesWhenTheRequestHasNone) {
  // A client-wide limit of 200 ms, which applies because get leaves the request's own timeout at
  // its default.
  auto limited = Client::create({.timeout = 200ms});
  ASSERT_TRUE(limited.has_value());
  mock::Response slow = reply(200, "late");
  slow.head_delay = 30s;
  mock::Server server(slow);
  const Result result = run(limited->send(get(server.url("/"))));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_timeout()) << result.error().message();
}

TEST_F(ClientTest, ARefusedConnectionSaysSo) {
  const mock::RefusingPort refusing;
  const std::string url = refusing.url("/v1");
  const Result result = run(client_.send(get(url)));
  ASSERT_FALSE(result.has_value());
  // A refusal is its own kind, Connect, and is not reported as a timeout, even though both end the
  // send without a head.
  EXPECT_EQ(result.error().kind(), ClientErrorKind::Connect);
  EXPECT_FALSE(result.error().is_timeout());
  EXPECT_THAT(result.error().message(), HasSubstr("Connection refused"));
  EXPECT_THAT(result.error().message(), HasSubstr(url));
}

TEST_F(ClientTest, RefusesRequestsItCannotSend) {
  struct Case {
    std::string name;
    ClientRequest request;
    std::string mentions;
  };
  ClientRequest bad_header = get("http://127.0.0.1:9/");
  // A CR LF inside a value would end the header line and start a new one, so the client refuses it
  // and names the header.
  bad_header.headers = {{"x-injected", "a\r\nhost: elsewhere"}};
  ClientRequest bad_name = get("http://127.0.0.1:9/");
  bad_name.headers = {{"bad name", "x"}};
  ClientRequest bad_method = get("http://127.0.0.1:9/");
  // The space makes the method more than one token.
  bad_method.method = "GET /x";
  // Each case gives the text its message must contain. Unparsable URLs and bad hosts report
  // invalid URL, while a foreign scheme is named as neither http nor https.
  const std::vector<Case> cases = {
      {"no URL at all", get(""), "invalid URL"},
      {"not a URL", get("not a url"), "not a url"},
      {"no scheme", get("127.0.0.1:8081/v1/chat/completions"), "invalid URL"},
      {"another scheme", get("ftp://127.0.0.1/file"), "neither http nor https"},
      {"no host", get("http://"), "invalid URL"},
      {"a space in the host", get("http://exa mple.com/"), "invalid URL"},
      {"a header value that ends the line", bad_header, "x-injected"},
      {"a header name that is no token", bad_name, "invalid header name"},
      {"a method that is no token", bad_method, "invalid method"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = run(client_.send(c.request));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ClientErrorKind::InvalidRequest);
    EXPECT_THAT(result.error().message(), HasSubstr(c.mentions));
  }
}

TEST_F(ClientTest, ACutConnectionEndsTheBodyWithAnError) {
  struct Case {
    std::string name;
    mock::Response response;
  };
  mock::Response fixed = reply(200, "0123456789");
  // cut_after ends each connection partway through its body. The head still arrives, so the
  // failure shows up in the body, as a Connection error.
  fixed.cut_after = 4;
  mock::Response chunked = reply(200, "");
  chunked.chunks = {{"0123"}, {"4567"}, {"89"}};
  chunked.cut_after = 6;
  const std::vector<Case> cases = {{"a fixed length", fixed}, {"chunked", chunked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server server(c.response);
    const auto result = exchange(get(server.url("/")));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_FALSE(result->body.has_value());
    EXPECT_EQ(result->body.error().kind(), ClientErrorKind::Connection)
        << result->body.error().message();
    EXPECT_THAT(result->body.error().message(), HasSubstr("error reading response body"));
  }
}

TEST_F(ClientTest, AReplyThatIsNotHttpIsAProtocolError) {
  struct Case {
    std::string name;
    std::string bytes;
    ClientErrorKind kind;
  };
  // Garbage or an unknown version is a Protocol error, while a connection closed with no bytes at
  // all is a Connection error instead.
  const std::vector<Case> cases = {
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", ClientErrorKind::Protocol},
      {"an unknown version", "HTTP/7.0 200 OK\r\n\r\n", ClientErrorKind::Protocol},
      {"a content length that is no number", "HTTP/1.1 200 OK\r\ncontent-length: many\r\n\r\nx",
       ClientErrorKind::Protocol},
      {"nothing at all", "", ClientErrorKind::Connection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Response response;
    response.raw = c.bytes;
    mock::Server server(response);
    const auto result = exchange(get(server.url("/")));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().message();
  }
}

TEST_F(ClientTest, ARedirectToAnotherSchemeIsNotFollowed) {
  // A redirect to a scheme other than http or https fails the whole exchange as a Protocol error
  // instead of returning the 302.
  mock::Server server(reply(302, "", {{"location", "ftp://127.0.0.1/file"}}));
  const auto result = exchange(get(server.url("/")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ClientErrorKind::Protocol) << result.error().message();
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
mock::Server::Handler hops(unsigned status) {
  // At hop zero the handler answers with the method and body it received, so a test sees what
  // survived the redirects.
  return [status](const mock::RecordedRequest& request) {
    const std::string_view target = request.target;
    // The text after the last slash is the hop count: /hop/3 gives 3 and a redirect to /hop/2.
    const int n = std::atoi(std::string(target.substr(target.rfind('/') + 1)).c_str());
    if (n == 0) {
      return reply(200, request.method + " " + request.body);
    }
    return reply(status, "", {{"location", "/hop/" + std::to_string(n - 1)}});
  };
}

TEST_F(ClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  mock::Server server(hops(302));
  // /hop/10 takes ten redirects to reach /hop/0, and the response reports the final URL; /hop/11
  // needs an eleventh and fails with TooManyRedirects.
  const auto ten = exchange(get(server.url("/hop/10")));
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->url, server.url("/hop/0"));

  const auto eleven = exchange(get(server.url("/hop/11")));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind(), ClientErrorKind::TooManyRedirects) << eleven.error().message();
}

TEST_F(ClientTest, ARedirectKeepsOrDropsTheMethodAsBrowsersDo) {
  struct Case {
    unsigned status;
    std::string answer;  // the method and body that reached the end
  };
  const std::vector<Case> cases = {
      {301, "GET "}, {302, "GET "}, {303, "GET "}, {307, "POST payload"}, {308, "POST payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    mock::Server server(hops(c.status));
    const auto result = exchange(post(server.url("/hop/1"), "payload"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->body, c.answer);
  }
}

TEST_F(ClientTest, ACredentialDoesNotFollowARedirectToAnotherHost) {
  mock::Server elsewhere(reply(200, "there"));
  // /here is answered directly, /to-self redirects to /here on this server, and any other target
  // redirects to the other server.
  mock::Server server([&](const mock::RecordedRequest& request) {
    if (request.target == "/here") {
      return reply(200, "here");
    }
    const std::string to = request.target == "/to-self" ? "/here" : elsewhere.url("/there");
    return reply(302, "", {{"location", to}});
  });
  for (const std::string path : {"/to-self", "/to-elsewhere"}) {
    ClientRequest request = get(server.url(path));
    request.headers = {{"authorization", "Bearer secret"}};
    ASSERT_TRUE(exchange(std::move(request)).has_value());
  }
  const auto here = server.requests();
  // In order, this server sees /to-self, /here and /to-elsewhere. The redirected request at index
  // 1 keeps authorization, while the other host receives none.
  ASSERT_EQ(here.size(), 3u);
  EXPECT_EQ(here[1].target, "/here");
  EXPECT_EQ(here[1].header("authorization"), "Bearer secret") << "the same host keeps it";
  const auto there = elsewhere.requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].header("authorization"), std::nullopt);
}

TEST_F(ClientTest, DecodesTextByTheCharsetOfItsContentType) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string text;
  };
  // The Content-Type header picks the charset text() decodes with, following the rules the charset
  // tests fix for decode_text: a mark overrides it, and an unknown name falls back to UTF-8.
  const std::vector<Case> cases = {
      {"UTF-8 without a charset", "application/json", "{\"a\":\"h\xC3\xA9\"}",
       "{\"a\":\"h\xC3\xA9\"}"},
      {"latin-1", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"an unknown charset", "text/plain; charset=no-such-thing", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"a byte-order mark over the charset", "text/plain; charset=latin1",
       std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"malformed UTF-8", "text/plain",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server server(reply(200, c.body, {{"Content-Type", c.content_type}}));
    const auto text = run([&]() -> asio::awaitable<std::expected<std::string, ClientError>> {
      Result response = co_await client_.send(get(server.url("/")));
      if (!response) {
        co_return std::unexpected(response.error());
      }
      co_return co_await response->text(ANY_SIZE);
    }());
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(ClientTest, ServesManyConcurrentRequestsOnOneClient) {
  constexpr int REQUESTS = 64;
  mock::Server server([](const mock::RecordedRequest& request) {
    mock::Response response = reply(200, "answer to " + request.target);
    response.head_delay = 20ms;  // so that they overlap
    return response;
  });
  // Futures from use_future let the test thread wait for each answer in turn while the runtime's
  // threads run all 64 coroutines together.
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < REQUESTS; ++i) {
    answers.push_back(asio::co_spawn(runtime_.context(),
                                     fetch_body(client_, server.url("/n/" + std::to_string(i))),
                                     asio::use_future));
  }
  for (int i = 0; i < REQUESTS; ++i) {
    EXPECT_EQ(answers[i].get(), "answer to /n/" + std::to_string(i));
  }
}

// Copies of one client send from coroutines on different loops at once; each
// loop gets a transfer engine of its own.
TEST_F(ClientTest, ServesRequestsFromSeveralLoopsOnOneClient) {
  constexpr int REQUESTS = 16;
  mock::Server server([](const mock::RecordedRequest& request) {
    mock::Response response = reply(200, "answer to " + request.target);
    response.head_delay = 20ms;  // so that they overlap
    return response;
  });
  const std::vector<asio::any_io_executor> loops = runtime_.executors();
  ASSERT_EQ(loops.size(), 2U);
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < REQUESTS; ++i) {
    // Requests alternate between the two loops by index, eight on each.
    answers.push_back(asio::co_spawn(loops[static_cast<std::size_t>(i) % loops.size()],
                                     fetch_body(client_, server.url("/n/" + std::to_string(i))),
                                     asio::use_future));
  }
  for (int i = 0; i < REQUESTS; ++i) {
    EXPECT_EQ(answers[i].get(), "answer to /n/" + std::to_string(i));
  }
}

TEST_F(ClientTest, ACancelledSendEndsAtOnceAndLeavesTheClientUsable) {
  mock::Response slow = reply(200, "late");
  slow.head_delay = 30s;
  mock::Server server(slow);
  // with_timeout gives up after 50 ms, long before the 30 s head delay, so the send is cancelled
  // while it waits for the head.
  const auto outcome = run(runtime::with_timeout(client_.send(get(server.url("/"))), 50ms));
  EXPECT_FALSE(outcome.has_value()) << "the deadline passed first";

  mock::Server quick(reply(200, "quick"));
  const auto after = exchange(get(quick.url("/")));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->body, "quick");
}

TEST_F(ClientTest, AnEmptyBodyEndsAtOnce) {
  // A 204 with an empty body; the first next_chunk must return nullopt at once instead of waiting
  // for more.
  mock::Server server(reply(204, ""));
  const auto first =
      run([&]() -> asio::awaitable<std::expected<std::optional<std::string>, ClientError>> {
        Result response = co_await client_.send(get(server.url("/")));
        if (!response) {
          co_return std::unexpected(response.error());
        }
        co_return co_await response->next_chunk();
      }());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, std::nullopt);
}

// A slow reader's transfers pause and resume, and the connection goes back to
// the pool in between; the exchanges end whole, and nothing is left to keep
// the loop running once they have, whether the loop is made for one thread
// (waits then begin without a hop) or for any number.
TEST(ClientLoopTest, ALoopEndsOnceItsExchangesHave) {
  struct Case {
    const char* name;
    int concurrency_hint;
  };
  // A loop with the default hint is not treated as single-threaded, so the two cases cover both
  // ways the client's waits can begin.
  const Case cases[] = {{"one thread", 1}, {"any threads", BOOST_ASIO_CONCURRENCY_HINT_DEFAULT}};
  constexpr std::size_t BODY_SIZE = 1024 * 1024;
  mock::Server server(reply(200, std::string(BODY_SIZE, 'x')));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop(c.concurrency_hint);
    std::vector<std::size_t> sizes;
    {
      // The client is destroyed at the end of this block, after run_for has returned and before
      // the sizes are checked.
      Client client = *Client::create({.timeout = 30s});
      asio::co_spawn(
          loop,
          [&]() -> asio::awaitable<void> {
            // The second and third exchanges reuse the first one's connection.
            for (int i = 0; i < 3; ++i) {
              Result response = co_await client.send(get(server.url("/")));
              if (!response) {
                ADD_FAILURE() << response.error().message();
                co_return;
              }
              // A slow reader: the transfer pauses and resumes on the way.
              asio::steady_timer pause(loop);
              std::size_t size = 0;
              for (;;) {
                auto chunk = co_await response->next_chunk();
                if (!chunk || !*chunk) {
                  break;
                }
                size += (*chunk)->size();
                pause.expires_after(1ms);
                co_await pause.async_wait(asio::use_awaitable);
              }
              sizes.push_back(size);
            }
          },
          asio::detached);
      // run_for returns early once the loop runs out of work, and stopped() is then true. Timers
      // or sockets left behind would keep it busy until the 20 s ran out.
      loop.run_for(20s);
      EXPECT_TRUE(loop.stopped()) << "work was left on the loop after the exchanges";
    }
    // Each of the three exchanges must have read the full 1,048,576-byte body.
    EXPECT_THAT(sizes, ::testing::ElementsAre(BODY_SIZE, BODY_SIZE, BODY_SIZE));
  }
}

}  // namespace
}  // namespace quellmar::http
