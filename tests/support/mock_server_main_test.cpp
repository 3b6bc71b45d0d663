// quellmar_mock_server as the tests that spawn it see it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "platform/http/client/client.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/environment.hpp"

// The parent's environment, which posix_spawn hands to each spawned server unchanged.
extern char** environ;

namespace quellmar::mock {
namespace {

namespace asio = boost::asio;

// Calls clear_proxy_environment() once during static initialization, before any test in this file
// runs; only the call matters, and the bool is never read.
[[maybe_unused]] const bool PROXIES_CLEARED = clear_proxy_environment();

// A bound on the bodies read whole that none of the mock's bodies reaches.
constexpr std::size_t ANY_SIZE = std::numeric_limits<std::size_t>::max();

// A spawned mock server; killed when dropped.
class Process {
 public:
  // The child's standard output is the write end of a pipe, and its copy of the read end is
  // closed, so the parent's read end reaches end of file once the child exits.
  explicit Process(std::vector<std::string> arguments) {
    int out[2];
    if (pipe(out) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The server's path becomes argv[0], ahead of the caller's arguments.
    arguments.insert(arguments.begin(), QUELLMAR_MOCK_SERVER);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
      // The pointers point into |arguments|, which outlives the posix_spawn call below.
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    // On failure pid_ is reset to -1, so the destructor sends no signal.
    if (posix_spawn(&pid_, QUELLMAR_MOCK_SERVER, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end; otherwise fgets would never see end of file when the child
    // exits without printing, as it does on a usage error.
    close(out[1]);
    output_ = fdopen(out[0], "r");
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    // Only a server that has not been waited for yet is sent SIGTERM and reaped.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGTERM);
      wait();
    }
    if (output_ != nullptr) {
      std::fclose(output_);
    }
  }

  // The first line it prints, without its line feed.
  std::string first_line() {
    char line[256] = {};
    if (output_ == nullptr || std::fgets(line, sizeof line, output_) == nullptr) {
      return {};
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }

  // Its exit status once it has ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // A process ended by a signal, such as the destructor's SIGTERM, gives -1 rather than an exit
    // code.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *status_;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  std::optional<int> status_;
};

std::filesystem::path write_script(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("quellmar-mock-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path;
}

struct Answer {
  std::uint16_t status = 0;
  std::optional<std::string> request_id;
  std::string body;
};

std::expected<Answer, http::ClientError> call(runtime::Runtime& runtime,
                                              http::ClientRequest request) {
  auto client = http::Client::create();
  // block_on runs the coroutine on the runtime and waits for its result, so the captured |client|
  // and |request| outlive it.
  return runtime.block_on([&]() -> asio::awaitable<std::expected<Answer, http::ClientError>> {
    auto response = co_await client->send(std::move(request));
    if (!response) {
      co_return std::unexpected(response.error());
    }
    Answer answer;
    answer.status = response->status();
    if (auto id = response->header("x-request-id")) {
      answer.request_id = std::string(*id);
    }
    auto body = co_await response->bytes(ANY_SIZE);
    if (!body) {
      co_return std::unexpected(body.error());
    }
    answer.body = std::move(*body);
    co_return answer;
  }());
}

TEST(MockServerProcessTest, ServesItsScriptAndListsTheRequests) {
  const auto script = write_script("serve", R"(route POST /v1/chat/completions
response 429
header x-request-id: req-7
body {"error":"slow down"}
)");
  Process server({script.string()});
  const std::string line = server.first_line();
  ASSERT_THAT(line, ::testing::StartsWith("listening 127.0.0.1:"));
  const std::string base = "http://127.0.0.1:" + line.substr(line.rfind(':') + 1);
  auto runtime = runtime::Runtime::start(1);
  ASSERT_TRUE(runtime.has_value());

  http::ClientRequest post;
  post.method = "POST";
  post.url = base + "/v1/chat/completions";
  post.headers = {{"content-type", "application/json"}};
  post.body = R"({"model":"m"})";
  const auto answer = call(*runtime, post);
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(answer->request_id, "req-7");
  EXPECT_EQ(answer->body, R"({"error":"slow down"})");

  http::ClientRequest list;
  // The mock answers this path with the requests so far, as JSON, and leaves it out of the list.
  list.url = base + "/__mock/requests";
  const auto requests = call(*runtime, list);
  ASSERT_TRUE(requests.has_value()) << requests.error().message();
  EXPECT_THAT(requests->body,
              ::testing::HasSubstr(R"("method":"POST","target":"/v1/chat/completions")"));
  // The recorded body is a JSON string, so its quotes come back escaped.
  EXPECT_THAT(requests->body, ::testing::HasSubstr(R"("body":"{\"model\":\"m\"}")"));
  EXPECT_THAT(requests->body, ::testing::HasSubstr(R"(["content-type","application/json"])"));
  std::filesystem::remove(script);
}

TEST(MockServerProcessTest, RefusesWhatItCannotServe) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int status;
  };
  // "many" is no status, so the script fails to parse and the server exits with 1.
  const auto bad = write_script("bad", "route GET /x\nresponse many\n");
  const std::vector<Case> cases = {
      {"no script", {}, 2},
      {"two scripts", {"a", "b"}, 2},
      {"a port out of range", {"--port", "70000", bad.string()}, 2},
      {"a script that cannot be read", {"/nonexistent/quellmar/script"}, 1},
      {"a script with a mistake", {bad.string()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process server(c.arguments);
    // Every case ends without listening, so wait returns without a signal being sent.
    EXPECT_EQ(server.wait(), c.status);
  }
  std::filesystem::remove(bad);
}

}  // namespace
}  // namespace quellmar::mock
