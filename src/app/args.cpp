// The command line, parsed with CLI11.
#include "app/args.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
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

// The arguments that stand for options: everything before the first "--".
std::span<const char* const> option_arguments(int argc, const char* const* argv) {
  if (argc < 2) {
    return {};
  }
  const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
  const auto separator = std::ranges::find_if(
      arguments, [](const char* argument) { return std::string_view(argument) == "--"; });
  return {arguments.begin(), separator};
}

// Help and version are asked for by their names anywhere before "--", even
// where a value was due ("-c --help"), and win over every fault of the rest
// of the line; help wins over version.
std::optional<std::string_view> asked_for(std::span<const char* const> arguments) {
  for (const std::string_view wanted : {"--help", "--version"}) {
    const std::string_view short_name = wanted == "--help" ? "-h" : "-V";
    if (std::ranges::any_of(arguments, [&](std::string_view argument) {
          return argument == wanted || argument == short_name;
        })) {
      return wanted;
    }
  }
  return std::nullopt;
}

// Writes a value joined to its option with "=" as two arguments: CLI11 takes
// "-c=foo" as the value "=foo", and "--log-level=" as the name without a
// value, after which it would take the next argument as the value. Leaves
// alone the arguments that are values (the one after "-c") and everything
// after "--".
std::vector<std::string> split_joined_values(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  bool value_next = false;
  bool after_separator = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const std::size_t equals = argument.find('=');
    if (value_next || after_separator) {
      value_next = false;
    } else if (argument == "--") {
      after_separator = true;
    } else if (takes_value(argument)) {
      value_next = true;
    } else if (equals != std::string_view::npos && takes_value(argument.substr(0, equals))) {
      arguments.emplace_back(argument.substr(0, equals));
      arguments.emplace_back(argument.substr(equals + 1));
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
  // Extras are reported below, in the order given.
  app.allow_extras();

  std::vector<std::string> arguments;
  if (const auto wanted = asked_for(option_arguments(argc, argv))) {
    arguments.emplace_back(*wanted);
  } else {
    arguments = split_joined_values(argc, argv);
  }
  std::ranges::reverse(arguments);  // CLI11 takes them last first
  try {
    app.parse(arguments);
    std::vector<std::string> extras = app.remaining();
    // Kept among the extras, though it only ends the options.
    if (const auto separator = std::ranges::find(extras, "--"); separator != extras.end()) {
      extras.erase(separator);
    }
    if (!extras.empty()) {
      // CLI11 lists the extras in reverse when it names them.
      std::ranges::reverse(extras);
      throw CLI::ExtrasError(std::move(extras));
    }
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
