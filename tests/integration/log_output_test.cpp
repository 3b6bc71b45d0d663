// What the running proxy writes where: log lines that client text cannot
// break apart, and standard descriptors that no socket can take over.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/proxy_fixture.hpp"
#include "integration/proxy_process.hpp"
#include "support/mock_server.hpp"

namespace quellmar::integration {
namespace {

using namespace std::chrono_literals;

std::string chat_request(std::string_view body, std::string_view more_headers = "") {
  return fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n{}Connection: close\r\n\r\n{}",
      body.size(), more_headers, body);
}

constexpr std::string_view HEALTH_REQUEST =
    "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
constexpr std::string_view HEALTH_BODY =
    R"({"service":"quellmar","status":"healthy","version":"0.1.0"})";

// Waits (for at most 20 s) until the file at |path| holds |text|: the log file
// is written by a background thread.
bool wait_for_text(const std::filesystem::path& path, std::string_view text) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (read_file(path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A model name that, written as it is, would make a line of its own.
constexpr std::string_view FORGED_LINE =
    "2026-12-16T11:55:00.000000Z ERROR quellmar::server: forged";

TEST(LogOutputTest, ClientTextCannotStartALineOfItsOwn) {
  const RefusingPort model;
  const RefusingPort upstream;
  auto proxy = ProxyProcess::start({
      .upstream_url = upstream.url(),
      .llm_endpoint = model.url("/v1/chat/completions"),
      .more_yaml = "logging:\n  file: \"quellmar.log\"\n",
  });
  ASSERT_TRUE(proxy.has_value()) << proxy.error();

  const std::string body = fmt::format(
      R"({{"model":"gpt\r\n{}","messages":[{{"role":"user","content":"ls -la \r\n{}"}}]}})",
      FORGED_LINE, FORGED_LINE);
  const std::string reply = http_exchange(proxy->port(), chat_request(body));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;

  const std::string escaped = fmt::format("model=gpt\\r\\n{}, messages=1", FORGED_LINE);
  const std::filesystem::path log_file = proxy->directory() / "quellmar.log";
  ASSERT_TRUE(wait_for_text(log_file, escaped)) << read_file(log_file);
  const std::string console = proxy->output();
  EXPECT_NE(console.find(escaped), std::string::npos) << console;

  for (const auto& [name, text] : {std::pair{"console", console}, {"file", read_file(log_file)}}) {
    SCOPED_TRACE(name);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.starts_with(FORGED_LINE.substr(0, 20))) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    }
  }
}

// The HTTP client's own text (connect, reuse, TLS) reaches the log under
// `curl`, the target its debug events have always had, when the filter shows
// that target at DEBUG; header lines, where the credential is, never do.
TEST(LogOutputTest, TheClientsTextIsLoggedAtDebugWithoutTheCredential) {
  struct Case {
    std::string filter;
    bool curl_lines;
  };
  const std::vector<Case> cases = {
      {"debug", true},      {"curl=debug", true},      {"info,curl=trace", true}, {"info", false},
      {"curl=info", false}, {"quellmar=debug", false}, {"debug,curl=off", false},
  };
  constexpr std::string_view SECRET = "sk-secret-7f3a9c";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    mock::Server model(model_classifies("ARCHITECTURE"));
    mock::Server upstream(upstream_json(200, R"({"id":"up"})"));
    auto proxy = ProxyProcess::start({
        .upstream_url = upstream.url(),
        .llm_endpoint = model.url("/v1/chat/completions"),
        .more_arguments = {"--log-level", c.filter},
    });
    ASSERT_TRUE(proxy.has_value()) << proxy.error();

    const std::string body =
        R"({"model":"m","messages":[{"role":"user","content":"design a system"}]})";
    const std::string reply = http_exchange(
        proxy->port(), chat_request(body, fmt::format("Authorization: Bearer {}\r\n", SECRET)));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_TRUE(reply.ends_with(R"({"id":"up"})")) << reply;
    ASSERT_EQ(upstream.requests().size(), 1u);

    const std::string log = proxy->output();
    std::vector<std::string> curl_lines;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" curl: ") != std::string::npos) {
        curl_lines.push_back(line);
        EXPECT_NE(line.find("Z DEBUG ThreadId("), std::string::npos) << line;
        // Header lines ("> POST ...", "< HTTP/1.1 200") are not the client's text.
        EXPECT_EQ(line.find("uthorization"), std::string::npos) << line;
        EXPECT_EQ(line.find("HTTP/1.1 200"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(log.find(SECRET), std::string::npos) << log;
    if (c.curl_lines) {
      // Both clients: the local model's and the upstream's.
      const auto connected_to = [&](const mock::Server& server) {
        return std::ranges::any_of(curl_lines, [&](const std::string& line) {
          return line.find(fmt::format("Connected to 127.0.0.1 (127.0.0.1) port {}",
                                       server.port())) != std::string::npos;
        });
      };
      EXPECT_TRUE(connected_to(model)) << log;
      EXPECT_TRUE(connected_to(upstream)) << log;
    } else {
      EXPECT_TRUE(curl_lines.empty()) << log;
    }
  }
}

// Started with standard descriptors closed, the proxy puts /dev/null in their
// place: a socket that took the number would receive the log lines.
TEST(LogOutputTest, ClosedStandardDescriptorsTakeNoSocket) {
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(testing::PrintToString(closed));
    const RefusingPort model;
    const RefusingPort upstream;
    auto proxy = ProxyProcess::start({
        .upstream_url = upstream.url(),
        .llm_endpoint = model.url("/v1/chat/completions"),
        .more_arguments = {"--log-level", "trace"},
        .closed_descriptors = closed,
    });
    ASSERT_TRUE(proxy.has_value()) << proxy.error();

    const std::string chat_body = R"({"model":"m","messages":[{"role":"user","content":"ls "}]})";
    for (int round = 0; round < 3; ++round) {
      const std::string health = http_exchange(proxy->port(), HEALTH_REQUEST);
      EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
      EXPECT_TRUE(health.ends_with(HEALTH_BODY)) << health;
      const std::string chat = http_exchange(proxy->port(), chat_request(chat_body));
      EXPECT_TRUE(chat.starts_with("HTTP/1.1 200")) << chat;
      EXPECT_TRUE(chat.ends_with("}")) << chat;
      for (const std::string& reply : {health, chat}) {
        EXPECT_EQ(reply.find("quellmar::"), std::string::npos) << reply;
        EXPECT_EQ(reply.find("ThreadId("), std::string::npos) << reply;
      }
    }
    for (const int fd : closed) {
      std::error_code ec;
      const auto target =
          std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", proxy->pid(), fd), ec);
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << ": " << ec.message();
    }
    EXPECT_TRUE(proxy->running());
  }
}

}  // namespace
}  // namespace quellmar::integration
