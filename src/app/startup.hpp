// The start-up sequence: command line, configuration, logging, server.
#pragma once

#include <exception>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/args.hpp"
#include "errors/app_error.hpp"
#include "errors/config_error.hpp"

namespace quellmar::app {

// A start-up error: the configuration could not be loaded (shown as the
// ConfigError itself, NotFound("...")), or anything later failed (an AppError,
// Config(Validation("...")) or Io(...)).
class StartupError {
 public:
  StartupError(ConfigError error)
      : error_(std::move(error)) {}                           // NOLINT(google-explicit-constructor)
  StartupError(AppError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  // The debug form of the held error, as the exit report prints it.
  [[nodiscard]] std::string debug() const;

 private:
  std::variant<ConfigError, AppError> error_;
};

// How the sequence ended: before start-up (help, version or an invalid command
// line) or with a start-up error. Serving never ends on its own.
using StartupOutcome = std::variant<Exit, StartupError>;

// Parses |argv|, loads the configuration, installs logging, builds the server
// and serves on |workers| until the process is killed or something fails.
[[nodiscard]] boost::asio::awaitable<StartupOutcome> async_main(
    int argc, const char* const* argv, std::vector<boost::asio::any_io_executor> workers = {});

// Logs at ERROR a failure that escaped a handler of a worker loop; serving
// goes on. For Runtime::start.
void log_worker_failure(const std::exception_ptr& failure);

// The process exit status for |outcome|, after writing its texts: help or
// version to standard output, the parser's message or "Error: " and the debug
// form to standard error. Queued log file lines are written first.
int report(const StartupOutcome& outcome);

}  // namespace quellmar::app
