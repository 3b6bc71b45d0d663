// The built program, started as a process: its exit statuses, which stream
// each text goes to, and the start-up sequence up to serving.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/child_process.hpp"
#include "integration/proxy_process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What wakes a test that waits on the program: a file written, closed or
// created in a folder under |root| (folders the program creates later are
// watched from the next wait on), or the end of the process |pid|.
class ChangeWatch {
 public:
  ChangeWatch(const std::filesystem::path& root, pid_t pid)
      : changes_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        exit_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {
    constexpr std::uint32_t EVENTS = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
    std::error_code error;
    ::inotify_add_watch(changes_, root.c_str(), EVENTS);
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error)) {
        ::inotify_add_watch(changes_, it->path().c_str(), EVENTS);
      }
    }
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch() {
    ::close(changes_);
    if (exit_ >= 0) {
      ::close(exit_);
    }
  }

  // Returns on the next change or the process's end, or after |limit|.
  void wait(std::chrono::milliseconds limit) const {
    pollfd fds[] = {{.fd = changes_, .events = POLLIN, .revents = 0},
                    {.fd = exit_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, exit_ >= 0 ? 2 : 1, static_cast<int>(limit.count())) > 0 &&
        (fds[0].revents & POLLIN) != 0) {
      char events[4096];
      while (::read(changes_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int changes_;
  int exit_;
};

// Runs the program in an empty working directory of its own, with HOME there
// too and XDG_CONFIG_HOME unset, so that no configuration file is found but
// the ones a test writes.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quellmar-app-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(work());
  }
  void TearDown() override {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] std::filesystem::path work() const { return dir_ / "work"; }
  [[nodiscard]] std::filesystem::path out_path() const { return dir_ / "stdout"; }
  [[nodiscard]] std::filesystem::path err_path() const { return dir_ / "stderr"; }

  // Starts the program with |arguments| and the extra |environment| entries.
  void start(const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv_text = {QUELLMAR_BINARY};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argv_text) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> env_text = {"HOME=" + dir_.string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_CONFIG_HOME=")) {
        env_text.emplace_back(text);
      }
    }
    env_text.insert(env_text.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : env_text) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, work().c_str());
    // The test's own sockets (mock listeners among them) are not close-on-exec:
    // the child must not keep them open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    }
  }

  // Waits for the end of the started program.
  Outcome wait() {
    Outcome outcome;
    if (pid_ < 0) {
      return outcome;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = read_file(out_path());
    outcome.err = read_file(err_path());
    return outcome;
  }

  Outcome run(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}) {
    start(arguments, environment);
    return wait();
  }

  // Waits (for at most 20 s, and while the program runs) until the program
  // itself listens on |port|; someone else listening there does not count.
  bool wait_for_listener(std::uint16_t port) {
    return wait_until([&] { return quellmar::integration::listening_ports(pid_).contains(port); });
  }

  // Waits (for at most 20 s) until standard output holds |text|.
  bool wait_for_output(std::string_view text) { return wait_for_text(out_path(), text); }

  // Waits (for at most 20 s, and while the program runs) until the file at
  // |path| holds |text|.
  bool wait_for_text(const std::filesystem::path& path, std::string_view text) {
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; });
  }

  // Waits (for at most 20 s, and while the program runs) until |done| holds.
  // |done| is checked again whenever the program writes or creates a file
  // under the test's folder, and when it ends. Whether it listens shows in no
  // file, so |done| is also checked between those wake-ups, at intervals that
  // start at a millisecond and grow to 50.
  bool wait_until(const std::function<bool()>& done) {
    const ChangeWatch watch(dir_, pid_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::chrono::milliseconds interval = 1ms;
    while (true) {
      if (done()) {
        return true;
      }
      int status = 0;
      if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return false;
      }
      watch.wait(std::min(interval, left));
      interval = std::min(interval * 2, std::chrono::milliseconds(50));
    }
  }

  // The server has no orderly shutdown: it is killed.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST_F(Program, HelpAndVersionGoToStandardOutputWithStatusZero) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(
      "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"))
      << help.out;
  EXPECT_NE(help.out.find("Usage: quellmar [OPTIONS]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const Outcome version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quellmar 0.1.0\n");
  EXPECT_EQ(version.err, "");
}

TEST_F(Program, AnInvalidCommandLineEndsWithStatusTwoOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"serve"}, {"--config"}, {"--config", ""}, {"-c", "a.yaml", "-c", "b.yaml"}, {"--log-level"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("--help"), std::string::npos) << outcome.err;
  }
}

// Help and version are found anywhere on the line, before the configuration
// is read; every other fault ends with status 2 on the error stream.
TEST_F(Program, EachCommandLineEndsWithItsStatusOnItsStream) {
  enum class Stream : std::uint8_t { Out, Err };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    Stream stream;  // the one that is written; the other stays empty
    std::string_view starts_with;
  };
  constexpr std::string_view HELP = "Local LLM preprocessor - guards the boundary";
  constexpr std::string_view VERSION = "quellmar 0.1.0\n";
  const std::vector<Case> cases = {
      {{"-c", "--help"}, 0, Stream::Out, HELP},
      {{"-l", "--help"}, 0, Stream::Out, HELP},
      {{"--log-level", "--help"}, 0, Stream::Out, HELP},
      {{"-c", "a.yaml", "-c", "b.yaml", "-h"}, 0, Stream::Out, HELP},
      {{"-c", "", "-h"}, 0, Stream::Out, HELP},
      {{"--bogus", "--version", "-h"}, 0, Stream::Out, HELP},
      {{"-c", "--version"}, 0, Stream::Out, VERSION},
      {{"-l", "-V"}, 0, Stream::Out, VERSION},
      {{"-c", "a.yaml", "-c", "b.yaml", "--version"}, 0, Stream::Out, VERSION},
      {{"--conf", "foo"},
       2,
       Stream::Err,
       "The following arguments were not expected: --conf foo\n"},
      {{"-c="}, 2, Stream::Err, "--config: a path must not be empty"},
      {{"--", "-h"}, 2, Stream::Err, "The following argument was not expected: -h\n"},
      // The value joined to "-c" is the path looked up, without the "=".
      {{"-c=foo.yaml"},
       1,
       Stream::Err,
       "Error: NotFound(\"Configuration file not found: \\\"foo.yaml\\\"."},
      {{"-c=foo.yaml", "-l=debug"},
       1,
       Stream::Err,
       "Error: NotFound(\"Configuration file not found: \\\"foo.yaml\\\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Outcome outcome = run(c.arguments);
    EXPECT_EQ(outcome.status, c.status);
    const std::string& written = c.stream == Stream::Out ? outcome.out : outcome.err;
    const std::string& silent = c.stream == Stream::Out ? outcome.err : outcome.out;
    EXPECT_TRUE(written.starts_with(c.starts_with)) << written;
    EXPECT_EQ(silent, "");
    if (c.starts_with == VERSION) {
      EXPECT_EQ(written, VERSION);
    }
  }
}

// The variables CONFIG and LOG_LEVEL name only the options' values: a file
// they point at is not read, and nothing is logged before the configuration
// has been found.
TEST_F(Program, AMissingConfigurationEndsStartUpWithTheNotFoundReport) {
  write_file(work() / "elsewhere.yaml", "server:\n  bind: \"127.0.0.1:1\"\n");
  const std::vector<std::vector<std::string>> cases = {{}, {"--log-level", "debug"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const Outcome outcome = run(arguments, {"CONFIG=elsewhere.yaml", "LOG_LEVEL=debug"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "Error: NotFound(\"Configuration file not found: \\\"quellmar.yaml\\\". Create one "
              "from config/default.yaml\")\n");
  }
}

TEST_F(Program, ALogFileThatCannotBeOpenedEndsStartUp) {
  write_file(work() / "blocker", "a file where a folder should be");
  write_file(work() / "quellmar.yaml", "logging:\n  file: \"blocker/quellmar.log\"\n");
  const Outcome outcome = run({});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(outcome.err.starts_with("Error: Io(Custom { kind: ")) << outcome.err;
  EXPECT_NE(outcome.err.find("blocker/quellmar.log"), std::string::npos) << outcome.err;
}

// A normal start: the debug filter of the command line replaces the
// configured one, the log file is created in a new folder and receives the
// lines without thread ids, and the server answers.
TEST_F(Program, ServesWithTheCommandLineFilterAndALogFileInANewFolder) {
  // The local model refuses connections, so the keyword classifier decides.
  const quellmar::integration::RefusingPort model;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only a candidate: another process may bind it before the program does.
    port = quellmar::integration::RefusingPort().port();
    std::filesystem::remove_all(work() / "logs");
    write_file(work() / "proxy.yaml",
               fmt::format("server:\n  bind: \"127.0.0.1:{}\"\n"
                           "llm:\n  endpoint: \"{}\"\n"
                           "  timeout-secs: 5\n"
                           "logging:\n  level: \"error\"\n  file: \"logs/new/quellmar.log\"\n",
                           port, model.url("/v1/chat/completions")));
    start({"--config", "proxy.yaml", "--log-level", "debug"}, {"NO_COLOR=1"});
    if (wait_for_listener(port) || read_file(err_path()).find("AddrInUse") == std::string::npos) {
      break;
    }
  }
  ASSERT_TRUE(wait_for_output(fmt::format("Starting QUELLMAR proxy server on 127.0.0.1:{}", port)))
      << read_file(out_path()) << read_file(err_path());
  ASSERT_TRUE(wait_for_listener(port)) << read_file(out_path()) << read_file(err_path());

  const std::string health = quellmar::integration::http_exchange(
      port, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_TRUE(
      health.ends_with("{\"service\":\"quellmar\",\"status\":\"healthy\",\"version\":\"0.1.0\"}"))
      << health;

  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"ls "}]})";
  const std::string chat = quellmar::integration::http_exchange(
      port, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        body.size(), body));
  EXPECT_TRUE(chat.starts_with("HTTP/1.1 200")) << chat;
  ASSERT_TRUE(wait_for_output("Routing: SHELL -> LOCAL_ONLY (explicit)")) << read_file(out_path());

  const std::string console = read_file(out_path());
  EXPECT_NE(console.find("DEBUG ThreadId("), std::string::npos) << console;
  EXPECT_NE(console.find(" INFO ThreadId(01) quellmar: Configuration loaded from: \"proxy.yaml\""),
            std::string::npos)
      << console;

  // The file is written by a background thread: wait for the line there
  // before the process is killed.
  const std::filesystem::path log_file = work() / "logs/new/quellmar.log";
  EXPECT_TRUE(wait_for_text(log_file, "Routing: SHELL -> LOCAL_ONLY (explicit)"));
  stop();
  const std::string file = read_file(log_file);
  const std::string first_line = file.substr(0, file.find('\n'));
  EXPECT_TRUE(first_line.ends_with(" INFO quellmar: Starting QUELLMAR v0.1.0")) << file;
  EXPECT_NE(file.find("quellmar::intent: Routing: SHELL -> LOCAL_ONLY (explicit)"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("ThreadId("), std::string::npos) << file;
}

}  // namespace
