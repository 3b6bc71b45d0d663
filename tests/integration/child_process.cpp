/*
 * Starts a child process with posix_spawn and tracks it until it is reaped, alongside helpers that
 * read /proc and whole files. spawn builds the child's environment from the parent's, dropping
 * proxy variables and any name that extra_environment redefines. It reads stdin from /dev/null,
 * sends stdout and stderr to files, closes the listed descriptors and every descriptor from 3 up,
 * then spawns. The handle keeps the pid and a cached status: try_wait polls without blocking, wait
 * blocks until the child is reaped, kill signals only a child still running and then reaps it, and
 * the destructor kills any handle that still owns a pid.
 */
#include "integration/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

// The parent's environment, walked by spawn; POSIX leaves the declaration of this variable to the
// program.
extern char** environ;

namespace quellmar::integration {
namespace {

// Compares names case-insensitively, so both "HTTPS_PROXY=x" and "https_proxy=x" are dropped; with
// no '=', find gives npos and the whole entry is the name.
bool is_proxy_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  std::string folded;
  for (const char c : name) {
    folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return folded == "http_proxy" || folded == "https_proxy" || folded == "all_proxy" ||
         folded == "no_proxy";
}

// The "NAME" of "NAME=value", or the whole entry when it has no '='.
std::string_view variable_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Socket inodes of a process's descriptors, whose links read "socket:[12345]".
std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  // The error_code overloads turn a vanished /proc entry (a process already gone) into an empty
  // set instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(descriptors, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) {
      // Skips the 8 characters of "socket:[" and lets strtoul stop at the ']': "socket:[12345]"
      // gives 12345.
      inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
    }
  }
  return inodes;
}

// Shell-style codes: a normal exit gives its exit code, a signal N gives 128 + N (SIGKILL, 9,
// gives 137), and anything else gives -1.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return -1;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // getenv takes the first entry of a name: the parent's would win.
    const bool replaced = std::ranges::any_of(options.extra_environment, [&](const auto& extra) {
      return variable_name(extra) == variable_name(*entry);
    });
    // Only the entries appended next carry the replaced names, so getenv in the child finds the
    // test's values.
    if (!is_proxy_variable(*entry) && !replaced) {
      environment.emplace_back(*entry);
    }
  }
  environment.insert(environment.end(), options.extra_environment.begin(),
                     options.extra_environment.end());

  // argv and envp point into options.argv and environment, both of which outlive the posix_spawn
  // call; the const_cast only matches the char* const[] parameter type.
  std::vector<char*> argv;
  for (const std::string& arg : options.argv) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const auto is_closed = [&](int fd) {
    return std::ranges::find(options.closed_descriptors, fd) != options.closed_descriptors.end();
  };
  // Closed in order after all are opened, so that no open takes the place of
  // a descriptor meant to stay closed.
  if (!is_closed(STDIN_FILENO)) {
    // The child reads an empty stdin rather than inheriting the test's own input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (!is_closed(STDOUT_FILENO)) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!is_closed(STDERR_FILENO)) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  for (const int fd : options.closed_descriptors) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // The _np actions are non-portable extensions; the child changes directory before exec.
  posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  // The test's own sockets (mock listeners among them) are not close-on-exec:
  // the child must not keep them open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path, and it reports failure as a
  // returned error number rather than through errno.
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    return std::unexpected(std::string("posix_spawn: ") + std::strerror(error));
  }
  // The status stays unset until try_wait or wait reaps the child.
  return ChildProcess(pid);
}

// The moved-from handle gets pid -1, so its destructor neither signals nor waits.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill();
  }
}

// Once a status is cached, waitpid is not called again: the pid has been reaped and may since
// belong to another process.
std::optional<int> ChildProcess::try_wait() {
  if (!status_ && pid_ > 0) {
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) {
      status_ = status_of(wait_status);
    }
  }
  return status_;
}

// An EINTR retries; any other failure, such as ECHILD, stores -1 to end the loop. A handle with
// pid -1 returns -1 at once.
int ChildProcess::wait() {
  while (!status_ && pid_ > 0) {
    int wait_status = 0;
    const pid_t result = ::waitpid(pid_, &wait_status, 0);
    if (result == pid_) {
      status_ = status_of(wait_status);
    } else if (result < 0 && errno != EINTR) {
      status_ = -1;
    }
  }
  return status_.value_or(-1);
}

// try_wait first, so that a process already reaped is not signalled by a pid that may have been
// reused.
void ChildProcess::kill() {
  if (!try_wait()) {
    ::kill(pid_, SIGKILL);
  }
  wait();
}

std::set<std::uint16_t> listening_ports(pid_t pid) {
  const std::set<unsigned long> inodes = socket_inodes(pid);
  std::set<std::uint16_t> ports;
  // Each table lists one socket per line, and a socket's inode ties it to the process's
  // descriptors.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmit, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmit >> uid >>
          timeout >> inode;
      // In these tables the st column is hex, and 0A is the listening state.
      constexpr std::string_view LISTEN = "0A";
      // The port is hex after the last colon: "0100007F:1F90" is port 8080; tcp6 addresses have no
      // colon of their own.
      const std::size_t colon = local.rfind(':');
      if (state == LISTEN && colon != std::string::npos && inodes.contains(inode)) {
        ports.insert(
            static_cast<std::uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16)));
      }
    }
  }
  return ports;
}

// An unreadable file leaves the stream with nothing to copy, so the result is empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace quellmar::integration
