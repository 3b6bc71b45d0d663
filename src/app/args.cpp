// The command line, parsed with CLI11.
#include "app/args.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

namespace quellmar::app {
namespace {

constexpr std::string_view ABOUT =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

// What invalid command lines exit with; help and version exit with 0.
constexpr int USAGE_ERROR_STATUS = 2;

constexpr std::string_view CONFIG_NAMES = "-c,--config";
constexpr std::string_view LOG_LEVEL_NAMES = "-l,--log-level";

// The options that take a value, by every name they can be written with.
constexpr std::array<std::string_view, 4> VALUE_OPTIONS = {"-c", "--config", "-l", "--log-level"};

std::string program_name(int argc, const char* const* argv) {
  if (argc < 1 || argv[0] == nullptr) {
    return "quellmar";
  }
  std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "quellmar" : name;
}

bool takes_value(std::string_view argument) {
  return std::ranges::find(VALUE_OPTIONS, argument) != VALUE_OPTIONS.end();
}

// CLI11 reads "--log-level=" as the name without a value and then takes the
// next argument as the value; written so, the value is the empty text. Splits
// "--name=" of our value options into "--name" and "", leaving alone the
// arguments that are values (the one after "-c") and everything after "--".
std::vector<std::string> split_empty_joined_values(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  bool value_next = false;
  bool after_separator = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (value_next || after_separator) {
      value_next = false;
    } else if (argument == "--") {
      after_separator = true;
    } else if (takes_value(argument)) {
      value_next = true;
    } else if (argument.starts_with("--") && argument.ends_with('=') &&
               takes_value(argument.substr(0, argument.size() - 1))) {
      arguments.emplace_back(argument.substr(0, argument.size() - 1));
      arguments.emplace_back();
      continue;
    }
    arguments.emplace_back(argument);
  }
  return arguments;
}

std::string refuse_empty(const std::string& value) {
  return value.empty() ? "a path must not be empty" : "";
}

}  // namespace

std::expected<Args, Exit> parse_args(int argc, const char* const* argv) {
  CLI::App app{std::string(ABOUT), program_name(argc, argv)};
  std::string config = Args{}.config.string();
  std::string log_level;
  app.add_option(std::string(CONFIG_NAMES), config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str()
      ->check(CLI::Validator(refuse_empty, "", "NotEmpty"));
  CLI::Option* log_level_option = app.add_option(std::string(LOG_LEVEL_NAMES), log_level,
                                                 "Log level (trace, debug, info, warn, error)")
                                      ->type_name("LOG_LEVEL");
  app.set_version_flag("-V,--version", "quellmar " + std::string(APP_VERSION));

  std::vector<std::string> arguments = split_empty_joined_values(argc, argv);
  std::ranges::reverse(arguments);  // CLI11 takes them last first
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(error, out, err) == 0 ? 0 : USAGE_ERROR_STATUS;
    return std::unexpected(Exit{status, std::move(out).str(), std::move(err).str()});
  }
  Args args;
  args.config = config;
  if (log_level_option->count() > 0) {
    args.log_level = std::move(log_level);
  }
  return args;
}

int finish(const Exit& exit) {
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  return exit.status;
}

}  // namespace quellmar::app
