/*
 * Runs the real quellmar binary as a child process with a generated YAML configuration in a fresh
 * temporary directory, and supplies loopback helpers for the tests. start takes a candidate port,
 * writes the configuration, spawns the child with stdout and stderr going to files in that
 * directory, and polls until the child itself listens on that port. If the child exits with
 * AddrInUse in its stderr, start tries again with a new port and directory. TempDirectory deletes
 * its tree when destroyed, so the directory and its logs last as long as the ProxyProcess that
 * holds it. RefusingPort binds a socket without listening, which gives both a port number and an
 * address where connections are refused.
 */
#include "integration/proxy_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace quellmar::integration {
namespace {

// Each attempt takes a new port, for the case where another process binds the candidate before the
// proxy does.
constexpr int BIND_ATTEMPTS = 5;
// How long a starting proxy may take before it listens: generous, since the
// machine may be busy; a healthy start takes a fraction of a second.
constexpr auto START_DEADLINE = std::chrono::seconds(30);

// Fields in network byte order; port 0 lets the kernel choose a port in bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// YAML double-quoted scalar.
std::string yaml_quoted(std::string_view text) {
  // Only double quotes and backslashes gain a backslash: a"b becomes "a\"b"; every other character
  // passes through unchanged.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string proxy_config(const ProxySettings& settings, std::uint16_t port) {
  std::string yaml = "server:\n";
  yaml += fmt::format("  bind: {}\n", yaml_quoted(fmt::format("127.0.0.1:{}", port)));
  if (settings.upstream_url) {
    yaml += fmt::format("  upstream-url: {}\n", yaml_quoted(*settings.upstream_url));
  }
  if (settings.upstream_timeout_secs) {
    yaml += fmt::format("  upstream-timeout-secs: {}\n", *settings.upstream_timeout_secs);
  }
  // The llm: header is written only when at least one of its keys follows.
  if (settings.llm_endpoint || settings.llm_model || settings.llm_timeout_secs) {
    yaml += "llm:\n";
  }
  if (settings.llm_endpoint) {
    yaml += fmt::format("  endpoint: {}\n", yaml_quoted(*settings.llm_endpoint));
  }
  if (settings.llm_model) {
    yaml += fmt::format("  model: {}\n", yaml_quoted(*settings.llm_model));
  }
  if (settings.llm_timeout_secs) {
    yaml += fmt::format("  timeout-secs: {}\n", *settings.llm_timeout_secs);
  }
  yaml += settings.more_yaml;
  return yaml;
}

namespace {

void write_text(const std::filesystem::path& path, std::string_view text) {
  // Binary mode and truncation write the text byte for byte over any earlier file.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

SpawnOptions spawn_options(const TempDirectory& directory,
                           const std::vector<std::string>& more_arguments = {},
                           const std::vector<int>& closed_descriptors = {},
                           const std::vector<std::string>& environment = {}) {
  const std::filesystem::path& dir = directory.path();
  // Extra arguments come after --config and its path inside the test directory.
  std::vector<std::string> argv = {quellmar_binary().string(), "--config",
                                   (dir / "quellmar.yaml").string()};
  argv.insert(argv.end(), more_arguments.begin(), more_arguments.end());
  // The child's output lands in files that output(), run_to_exit and start read back.
  SpawnOptions options{
      .argv = std::move(argv),
      .working_directory = dir,
      .stdout_path = dir / "stdout.log",
      .stderr_path = dir / "stderr.log",
      // Plain log lines, and no per-user configuration from the real home.
      .extra_environment = {"NO_COLOR=1", fmt::format("HOME={}", dir.string()),
                            fmt::format("XDG_CONFIG_HOME={}", (dir / "xdg").string())},
      .closed_descriptors = closed_descriptors,
  };
  options.extra_environment.insert(options.extra_environment.end(), environment.begin(),
                                   environment.end());
  return options;
}

// A loopback port that nothing was bound to a moment ago. Only a candidate:
// anyone may take it before the proxy binds it.
std::uint16_t candidate_port() {
  // The temporary socket closes at the end of the expression, freeing the port for the proxy.
  return RefusingPort().port();
}

}  // namespace

TempDirectory TempDirectory::create() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quellmar-it-XXXXXX").string();
  // mkdtemp replaces XXXXXX in place, so pattern becomes the created directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();  // no temporary directory: nothing in these tests can run
  }
  return TempDirectory(pattern);
}

TempDirectory::~TempDirectory() {
  // Errors are ignored so that a destructor never throws; an empty path_ skips removal.
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

std::expected<ProxyProcess, std::string> ProxyProcess::start(const ProxySettings& settings) {
  std::string last_failure;
  for (int attempt = 0; attempt < BIND_ATTEMPTS; ++attempt) {
    const std::uint16_t port = candidate_port();
    // A fresh directory per attempt; one that is not moved into a ProxyProcess is deleted at the
    // end of its iteration.
    TempDirectory directory = TempDirectory::create();
    write_text(directory.path() / "quellmar.yaml", proxy_config(settings, port));
    auto child = ChildProcess::spawn(spawn_options(
        directory, settings.more_arguments, settings.closed_descriptors, settings.environment));
    // A failure to spawn is returned at once, not retried.
    if (!child) {
      return std::unexpected(child.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto status = child->try_wait()) {
        last_failure = fmt::format("quellmar exited with status {}: {}", *status,
                                   read_file(directory.path() / "stderr.log"));
        break;
      }
      // The proxy logs its address before it binds, and another test's
      // server may be listening on the port: only the process's own
      // listener shows that the port is its.
      if (listening_ports(child->pid()).contains(port)) {
        // The ProxyProcess takes ownership of the directory and the child.
        return ProxyProcess(std::move(directory), std::move(*child), port);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Deadline passed with the child still running: no retry.
    if (!child->try_wait()) {
      return std::unexpected("quellmar did not listen on its port");
    }
    // Another process took the port in the meantime: try another.
    if (last_failure.find("AddrInUse") == std::string::npos) {
      // Any exit other than one caused by an address already in use ends start with that exit's
      // stderr.
      return std::unexpected(last_failure);
    }
  }
  // Reached only after every attempt ended in AddrInUse.
  return std::unexpected(last_failure);
}

// Waits with no deadline for a configuration that makes quellmar exit, and returns both outputs.
ProxyProcess::Outcome ProxyProcess::run_to_exit(std::string_view config_yaml) {
  TempDirectory directory = TempDirectory::create();
  write_text(directory.path() / "quellmar.yaml", config_yaml);
  auto child = ChildProcess::spawn(spawn_options(directory));
  if (!child) {
    // Status -1 marks a failed spawn, with its error in err.
    return {.status = -1, .out = {}, .err = child.error()};
  }
  const int status = child->wait();
  return {.status = status,
          .out = read_file(directory.path() / "stdout.log"),
          .err = read_file(directory.path() / "stderr.log")};
}

std::string ProxyProcess::output() const {
  return read_file(directory_.path() / "stdout.log");
}

bool ProxyProcess::running() {
  // try_wait holds a value only once the child has exited.
  return !child_.try_wait().has_value();
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  // The kernel-chosen port; with no listen call, connections to it are refused.
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  ::close(fd_);
}

std::string RefusingPort::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// Sends the request in one call and reads until the peer closes, so requests ask for Connection:
// close; a failed connect or a short send returns an empty reply.
std::string http_exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // recv returns 0 on an orderly close and a negative value on error; both end the loop.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

std::filesystem::path quellmar_binary() {
  // The QUELLMAR_BINARY macro fixes the path at compile time.
  return QUELLMAR_BINARY;
}

}  // namespace quellmar::integration
