// The real quellmar binary for the load and fault tests: started with a
// configuration of its own that binds port 0 on 127.0.0.1, found listening
// through /proc, and killed when the handle goes. It also reports what the
// tests watch from outside: the open descriptors of the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace quellmar::load {

struct ProxyOptions {
  std::uint16_t upstream_port = 0;
  // The local model's port; the tests point it at a port that refuses
  // connections, so that the keyword classifier decides at once.
  std::uint16_t model_port = 0;
  std::uint64_t upstream_timeout_secs = 20;
};

class Proxy {
 public:
  // Writes the configuration, starts the binary and waits (bounded) until it
  // listens. Errors: the reason, with the process's error stream when it ended.
  [[nodiscard]] static std::expected<Proxy, std::string> start(const ProxyOptions& options);

  Proxy(Proxy&& other) noexcept;
  Proxy& operator=(Proxy&&) = delete;
  ~Proxy();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] bool running() const;
  // The number of entries in /proc/PID/fd.
  [[nodiscard]] std::size_t open_descriptors() const;
  // Polls until open_descriptors() is at most |count| or |limit| passes;
  // gives the last count seen.
  [[nodiscard]] std::size_t wait_for_descriptors(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The count once it has stayed the same for a moment (bounded): for a
  // baseline after the connections of a warm-up have closed.
  [[nodiscard]] std::size_t settled_descriptors() const;
  // The end of what the process wrote on its standard output and error.
  [[nodiscard]] std::string output_tail(std::size_t bytes = 2000) const;

 private:
  Proxy(std::filesystem::path directory, pid_t pid, std::uint16_t port)
      : directory_(std::move(directory)), pid_(pid), port_(port) {}

  std::filesystem::path directory_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  mutable bool reaped_ = false;  // running() reaps a process that has ended
};

// The port of the TCP socket that process |pid| listens on, if any.
[[nodiscard]] std::uint16_t listening_port(pid_t pid);

// Raises this process's limit of open descriptors to |wanted| (or its hard
// limit), so that it and the children it starts can hold many connections.
void raise_descriptor_limit(std::size_t wanted);

}  // namespace quellmar::load
