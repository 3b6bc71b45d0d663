// A child process for the integration tests: started with posix_spawn, its
// standard output and error sent to files, killed when the handle goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quellmar::integration {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::filesystem::path working_directory;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
  // Added to the parent's environment, replacing the parent's entries of the
  // same names. Every proxy variable of the parent is removed, so that the
  // child's HTTP clients talk to loopback directly.
  std::vector<std::string> extra_environment;
  // Standard descriptors (0, 1, 2) the child starts with closed instead of
  // opened.
  std::vector<int> closed_descriptors;
};

class ChildProcess {
 public:
  [[nodiscard]] static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the process if it still runs and reaps it.
  ~ChildProcess();

  // The exit status once the process has ended (128 + the signal number for a
  // process ended by a signal), without waiting.
  [[nodiscard]] std::optional<int> try_wait();
  // Waits for the end of the process and gives its exit status.
  int wait();
  // Sends SIGKILL (the proxy has no orderly shutdown) and reaps the process.
  void kill();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The TCP ports on which the process |pid| itself holds a listening socket:
// the sockets among its descriptors (/proc/PID/fd) matched by inode against
// the listeners of /proc/net/tcp and tcp6. Another process listening on a port
// does not make it one of these.
[[nodiscard]] std::set<std::uint16_t> listening_ports(pid_t pid);

// The whole content of a file, empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace quellmar::integration
