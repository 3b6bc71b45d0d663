/*
 * Starts the quellmar binary as a child process in a private temporary directory, with a generated
 * YAML configuration, and watches it from outside. Proxy::start writes the configuration, and
 * spawn launches the binary with a filtered environment and with its output sent to output.log.
 * Start-up then polls until the child either exits or listens on a port. A Proxy owns the pid and
 * the directory: its destructor kills and reaps the child unless running() has already reaped it,
 * then removes the directory, and the move constructor empties its source so only one handle does
 * this. Descriptor counts come from /proc/PID/fd.
 */
#include "load/proxy.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "integration/child_process.hpp"

#ifndef QUELLMAR_BINARY
#error "QUELLMAR_BINARY must name the quellmar binary under test"
#endif

extern char** environ;

namespace quellmar::load {
namespace {

namespace fs = std::filesystem;

constexpr auto START_LIMIT = std::chrono::seconds(15);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// A file that cannot be opened yields an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child's HTTP clients must talk to loopback directly.
bool is_proxy_variable(std::string_view entry) {
  // The name is the text before the first '=', or the whole entry if there is none. Lowercasing
  // makes HTTP_PROXY and http_proxy match alike.
  std::string name(entry.substr(0, entry.find('=')));
  std::ranges::transform(name, name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy";
}

std::string config_text(const ProxyOptions& options) {
  std::ostringstream text;
  text << "server:\n"
       << "  bind: \"127.0.0.1:0\"\n"
       << "  upstream-url: \"http://127.0.0.1:" << options.upstream_port << "\"\n"
       << "  upstream-timeout-secs: " << options.upstream_timeout_secs << "\n"
       << "llm:\n"
       << "  endpoint: \"http://127.0.0.1:" << options.model_port << "/v1/chat/completions\"\n"
       << "  timeout-secs: 2\n"
       << "logging:\n"
       << "  level: \"warn\"\n";
  return text.str();
}

std::expected<pid_t, std::string> spawn(const fs::path& directory) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_proxy_variable(*entry)) {
      environment.emplace_back(*entry);
    }
  }
  environment.emplace_back("NO_COLOR=1");
  // envp and argv point into the strings above, so those strings must live until posix_spawn
  // returns.
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  std::string binary = QUELLMAR_BINARY;
  std::string flag = "--config";
  std::string config = (directory / "quellmar.yaml").string();
  std::vector<char*> argv{binary.data(), flag.data(), config.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto output = (directory / "output.log").string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // This dup2 runs after stdout is reopened, so standard error also goes to output.log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The test's own sockets (the mock upstream's listener among them) must not
  // leak into the proxy: they would count as its descriptors and listeners.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, hence strerror(error).
  int error = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return std::unexpected(std::string("posix_spawn: ") + std::strerror(error));
  }
  return pid;
}

// With WNOHANG the call returns the pid only once the child has ended, and it reaps the child
// then. A later call no longer returns the pid, so callers must remember the result (see reaped_).
bool exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

std::uint16_t listening_port(pid_t pid) {
  const std::set<std::uint16_t> ports = integration::listening_ports(pid);
  // std::set is ordered, so the lowest listening port wins; 0 means the process is not listening
  // yet.
  return ports.empty() ? 0 : *ports.begin();
}

void raise_descriptor_limit(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  // The soft limit rises to min(wanted, hard limit): wanted 4096 with a hard limit of 1024 gives
  // 1024. The limit is never lowered, and failures are ignored.
  auto target = std::min<rlim_t>(static_cast<rlim_t>(wanted), limit.rlim_max);
  if (limit.rlim_cur < target) {
    limit.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::expected<Proxy, std::string> Proxy::start(const ProxyOptions& options) {
  auto pattern = (fs::temp_directory_path() / "quellmar-load-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in `pattern` in place.
  auto* made = mkdtemp(pattern.data());
  if (made == nullptr) {
    return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  }
  fs::path directory = made;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the child starts.
  std::ofstream(directory / "quellmar.yaml") << config_text(options);

  auto pid = spawn(directory);
  if (!pid) {
    fs::remove_all(directory);
    return std::unexpected(pid.error());
  }
  auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
  while (std::chrono::steady_clock::now() < deadline) {
    // Exit is checked first, so a binary that fails at start-up reports its output at once instead
    // of after START_LIMIT.
    if (exited(*pid)) {
      auto output = read_file(directory / "output.log");
      fs::remove_all(directory);
      return std::unexpected("quellmar exited at start-up: " + output);
    }
    if (auto port = listening_port(*pid); port != 0) {
      return Proxy(directory, *pid, port);
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  // The output is read before the kill, and the child is reaped so no zombie remains.
  auto output = read_file(directory / "output.log");
  kill_and_reap(*pid);
  fs::remove_all(directory);
  return std::unexpected("quellmar did not listen in time: " + output);
}

// The source keeps an empty directory and pid -1, so its destructor neither kills nor deletes
// anything.
Proxy::Proxy(Proxy&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      reaped_(other.reaped_) {}

Proxy::~Proxy() {
  // pid_ > 0 skips moved-from handles, and reaped_ skips a child already waited for. The
  // error_code keeps remove_all from throwing out of the destructor.
  if (pid_ > 0 && !reaped_) {
    kill_and_reap(pid_);
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }
}

bool Proxy::running() const {
  // reaped_ is mutable so this const check can record the reaping; once set it stays true.
  if (!reaped_ && exited(pid_)) {
    reaped_ = true;
  }
  return !reaped_;
}

std::size_t Proxy::open_descriptors() const {
  std::error_code ec;
  fs::directory_iterator entries("/proc/" + std::to_string(pid_) + "/fd", ec);
  // 0 when the directory cannot be read, for example after the process is gone.
  if (ec) {
    return 0;
  }
  return static_cast<std::size_t>(std::distance(entries, fs::directory_iterator{}));
}

std::size_t Proxy::wait_for_descriptors(std::size_t count, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto seen = open_descriptors();
  // Returns at once when the count is already at most `count`. On timeout the returned value can
  // still be above it.
  while (seen > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(POLL_INTERVAL);
    seen = open_descriptors();
  }
  return seen;
}

std::size_t Proxy::settled_descriptors() const {
  constexpr int STABLE_POLLS = 5;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto seen = open_descriptors();
  // Needs five equal readings in a row (about 100 ms at 20 ms each) within two seconds. Any change
  // resets the run, and on timeout the last reading is returned.
  for (int stable = 0; stable < STABLE_POLLS && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(POLL_INTERVAL);
    auto now = open_descriptors();
    stable = now == seen ? stable + 1 : 0;
    seen = now;
  }
  return seen;
}

std::string Proxy::output_tail(std::size_t bytes) const {
  auto output = read_file(directory_ / "output.log");
  // The cut is made by bytes, so it can split a multi-byte character.
  return output.size() > bytes ? output.substr(output.size() - bytes) : output;
}

}  // namespace quellmar::load
