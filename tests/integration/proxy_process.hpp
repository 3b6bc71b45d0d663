// The real quellmar binary, started for one test with a configuration file of
// its own in a temporary directory, listening on a loopback port.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integration/child_process.hpp"

namespace quellmar::integration {

// The settings a test chooses; the listening address is the harness's.
struct ProxySettings {
  // `server.upstream-url` and `llm.endpoint`; absent keys keep their defaults.
  std::optional<std::string> upstream_url;
  std::optional<std::string> llm_endpoint;
  std::optional<std::string> llm_model;
  std::optional<std::uint64_t> llm_timeout_secs;
  std::optional<std::uint64_t> upstream_timeout_secs;
  // Further YAML sections, written after `server` and `llm` as they are.
  std::string more_yaml;
  // Options after the configuration path ("--log-level", "debug").
  std::vector<std::string> more_arguments;
  // Standard descriptors the proxy starts with closed (see SpawnOptions).
  std::vector<int> closed_descriptors;
  // "NAME=value" entries added to the proxy's environment.
  std::vector<std::string> environment;
};

// The configuration file of a proxy listening on 127.0.0.1:|port|.
[[nodiscard]] std::string proxy_config(const ProxySettings& settings, std::uint16_t port);

// A directory of its own under the system's temporary directory, removed with
// everything in it when the handle goes.
class TempDirectory {
 public:
  [[nodiscard]] static TempDirectory create();
  TempDirectory(TempDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDirectory& operator=(TempDirectory&&) = delete;
  ~TempDirectory();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

class ProxyProcess {
 public:
  // Writes the configuration, starts the binary and waits until the process
  // itself listens on its port: whoever else may accept connections there
  // does not count. A port that was taken before the proxy could bind it is
  // replaced by another. Fails when the proxy exits first (with its error
  // stream) or never listens.
  [[nodiscard]] static std::expected<ProxyProcess, std::string> start(
      const ProxySettings& settings);

  // Starts the binary with a configuration text as it is and waits for its
  // end: for start-up failures.
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  [[nodiscard]] static Outcome run_to_exit(std::string_view config_yaml);

  ProxyProcess(ProxyProcess&&) noexcept = default;
  ProxyProcess& operator=(ProxyProcess&&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // Everything the process has written to its standard output so far (its
  // log lines).
  [[nodiscard]] std::string output() const;
  // Whether it still runs.
  [[nodiscard]] bool running();
  // Its working directory, which holds its configuration; a relative
  // `logging.file` is found here.
  [[nodiscard]] const std::filesystem::path& directory() const noexcept {
    return directory_.path();
  }
  [[nodiscard]] pid_t pid() const noexcept { return child_.pid(); }

 private:
  ProxyProcess(TempDirectory directory, ChildProcess child, std::uint16_t port)
      : directory_(std::move(directory)), child_(std::move(child)), port_(port) {}

  // Declared first so that the process is killed before its files go.
  TempDirectory directory_;
  ChildProcess child_;
  std::uint16_t port_;
};

// A loopback port held bound but never listened on, so a connection to it is
// refused for as long as the handle lives and no other process can take it.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:{port}{path}"
  [[nodiscard]] std::string url(std::string_view path = "") const;

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// One HTTP/1.1 exchange on a fresh connection to 127.0.0.1:|port| that the
// server closes after the reply (the request says "connection: close"):
// every byte the server sent back, or the empty text when nothing came.
[[nodiscard]] std::string http_exchange(std::uint16_t port, std::string_view request);

// The path of the quellmar binary under test.
[[nodiscard]] std::filesystem::path quellmar_binary();

}  // namespace quellmar::integration
