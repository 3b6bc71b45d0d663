// The start-up sequence and its exit report.
#include "app/startup.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/lookup.hpp"
#include "errors/io_error.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "server/proxy_server.hpp"

namespace quellmar::app {

namespace {

// Start-up messages are logged under this target, and failures that escape worker handlers under
// SERVER_TARGET.
constexpr std::string_view TARGET = "quellmar";
constexpr std::string_view SERVER_TARGET = "quellmar::server";

// A log file that cannot be opened ends start-up as an I/O error whose text
// names the file.
AppError log_file_error(const logging::LogFileError& error) {
  // The OS error value picks the IoError kind, while the message keeps the file's name.
  return IoError::custom(io_error_kind_of(error.error.value()), error.message());
}

// No configured log file gives no path, so init_logging installs no file.
std::optional<std::filesystem::path> log_file_path(const config::Config& config) {
  if (!config.logging.file) {
    return std::nullopt;
  }
  return std::filesystem::path(*config.logging.file);
}

}  // namespace

std::string StartupError::debug() const {
  return std::visit([](const auto& error) { return error.debug(); }, error_);
}

boost::asio::awaitable<StartupOutcome> async_main(
    int argc, const char* const* argv, std::vector<boost::asio::any_io_executor> workers) {
  auto args = parse_args(argc, argv);
  if (!args) {
    co_return std::move(args.error());
  }

  // A load failure stays a bare ConfigError, not an AppError, so the exit report prints its own
  // debug form.
  auto config = config::Config::load(args->config);
  if (!config) {
    co_return StartupError(std::move(config.error()));
  }

  // A level given on the command line wins over the configuration's, even when it is empty.
  const std::string_view filter = args->log_level ? *args->log_level : config->logging.level;
  if (auto installed = logging::init_logging(filter, log_file_path(*config)); !installed) {
    co_return StartupError(log_file_error(installed.error()));
  }

  // This is logged only after init_logging, so it passes through the installed filter.
  logging::info(TARGET, "Starting QUELLMAR v{}", APP_VERSION);
  logging::info(TARGET, "Configuration loaded from: {}", config::quoted_path(args->config));

  auto server = server::ProxyServer::create(std::move(*config));
  if (!server) {
    co_return StartupError(std::move(server.error()));
  }
  // run returns only on failure, and that error becomes the outcome.
  co_return StartupError(co_await server->run(std::move(workers)));
}

void log_worker_failure(const std::exception_ptr& failure) {
  // Rethrowing recovers the message of std::exception types; any other thrown value is logged
  // without text.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logging::error(SERVER_TARGET, "Unhandled error while serving: {}", e.what());
  } catch (...) {
    logging::error(SERVER_TARGET, "Unhandled error while serving");
  }
}

int report(const StartupOutcome& outcome) {
  // Help, version and usage errors go out through finish with their own status and no "Error: "
  // prefix.
  if (const auto* exit = std::get_if<Exit>(&outcome)) {
    return finish(*exit);
  }
  logging::flush_logging();
  const std::string line = "Error: " + std::get<StartupError>(outcome).debug() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // main leaves by _Exit, which does not flush stdio buffers.
  std::fflush(stderr);
  return 1;
}

}  // namespace quellmar::app
