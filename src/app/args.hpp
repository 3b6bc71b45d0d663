// The command line: the parsed options, and the outcomes that end the process
// before start-up (help, version, an invalid command line).
//
//   auto args = app::parse_args(argc, argv);
//   if (!args) {
//     return app::finish(args.error());
//   }
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/version.hpp"

namespace quellmar::app {

using server::APP_VERSION;

struct Args {
  // The configuration path handed to the configuration lookup; never empty.
  std::filesystem::path config{"quellmar.yaml"};
  // The log filter text, in place of the configuration's when given (the
  // empty text included).
  std::optional<std::string> log_level;
};

// The process ends here: help or version (status 0) or an invalid command
// line (status 2, the parser's message and a pointer to --help in |err|).
struct Exit {
  int status;
  std::string out;  // for standard output
  std::string err;  // for standard error

  friend bool operator==(const Exit&, const Exit&) = default;
};

// Parses the process arguments; |argv|[0] is the program path, whose file name
// the usage line shows. Options: -c/--config CONFIG (default
// "quellmar.yaml", not empty), -l/--log-level LOG_LEVEL, each at most once,
// the value as the next argument or joined with "=" ("-c=q.yaml",
// "--config=q.yaml"). -h/--help anywhere before "--", even where a value was
// due, gives the help whatever else is wrong with the line; otherwise
// -V/--version anywhere gives the version. Nothing is read from the
// environment.
[[nodiscard]] std::expected<Args, Exit> parse_args(int argc, const char* const* argv);

// Writes |exit|'s texts to standard output and standard error and returns its
// status.
int finish(const Exit& exit);

}  // namespace quellmar::app
