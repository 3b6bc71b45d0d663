/*
 * Tests of parse_args, each run through a fake argv whose first entry is the program path. They
 * check the values filled from every spelling of --config and --log-level and the defaults when
 * none is given. They check refusals with status 2, the message that names stray arguments in
 * order, help winning over every fault and over version, the usage line naming the program's file,
 * and that the environment and an argc of zero change nothing.
 */
#include "app/args.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::app {
namespace {

// Parses "quellmar" followed by |arguments|.
std::expected<Args, Exit> parse(const std::vector<std::string>& arguments,
                                const char* program = "quellmar") {
  // Entry 0 stands for the program path, as in a real argv, so the usage line can be checked
  // against it.
  std::vector<const char*> argv = {program};
  for (const std::string& argument : arguments) {
    // The pointers borrow from |arguments|, which outlives the call; the count passed below, not a
    // terminator, tells parse_args where the list ends.
    argv.push_back(argument.c_str());
  }
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(Args, FillsTheOptionsGiven) {
  struct Case {
    std::vector<std::string> arguments;
    std::string config;
    // std::nullopt means no --log-level was given, unlike "", which is a given but empty filter.
    std::optional<std::string> log_level;
  };
  // "--" alone ends the options with nothing after it, so it leaves the same defaults as an empty
  // line.
  const std::vector<Case> cases = {
      {{}, "quellmar.yaml", std::nullopt},
      {{"--"}, "quellmar.yaml", std::nullopt},
      {{"-c", "my.yaml"}, "my.yaml", std::nullopt},
      {{"--config", "dir with space/q.yaml"}, "dir with space/q.yaml", std::nullopt},
      {{"--config=x.yaml"}, "x.yaml", std::nullopt},
      {{"-cx.yaml"}, "x.yaml", std::nullopt},
      {{"-l", "debug"}, "quellmar.yaml", "debug"},
      {{"--log-level", "quellmar=debug,warn"}, "quellmar.yaml", "quellmar=debug,warn"},
      {{"--log-level=trace"}, "quellmar.yaml", "trace"},
      // The empty filter text is a value like any other.
      {{"-l", ""}, "quellmar.yaml", ""},
      {{"--log-level", ""}, "quellmar.yaml", ""},
      {{"--log-level="}, "quellmar.yaml", ""},
      {{"--log-level=", "-c", "a.yaml"}, "a.yaml", ""},
      {{"-l", "warn", "-c", "a.yaml"}, "a.yaml", "warn"},
      {{"--config", "a.yaml", "--log-level", "warn"}, "a.yaml", "warn"},
      // The argument after an option is its value, whatever it looks like.
      {{"-c", "--log-level="}, "--log-level=", std::nullopt},
      {{"-l", "--config="}, "quellmar.yaml", "--config="},
      {{"-c", "-l=x"}, "-l=x", std::nullopt},
      {{"-c", "-"}, "-", std::nullopt},
      // A value joined by "=" to a short name, as to a long one; only the
      // first "=" joins.
      {{"-c=foo"}, "foo", std::nullopt},
      {{"-c=a=b"}, "a=b", std::nullopt},
      {{"--config=a=b"}, "a=b", std::nullopt},
      {{"-l=debug"}, "quellmar.yaml", "debug"},
      {{"-l="}, "quellmar.yaml", ""},
      {{"-l=", "-c=x.yaml"}, "x.yaml", ""},
  };
  for (const Case& c : cases) {
    // Prints the case's arguments with any failure, since all cases share one loop.
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto args = parse(c.arguments);
    // Stops this case before args is dereferenced below, and shows the parser's message.
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->config, std::filesystem::path(c.config));
    EXPECT_EQ(args->log_level, c.log_level);
  }
}

TEST(Args, RefusesAnInvalidCommandLineWithStatusTwo) {
  // Repeating an option is refused even with the same value or the other spelling; an empty log
  // level is accepted once but not twice.
  const std::vector<std::vector<std::string>> cases = {
      {"serve"},
      {"--bogus"},
      {"-x"},
      {"--", "quellmar.yaml"},
      {"-c"},
      {"--config"},
      {"-l"},
      {"--log-level"},
      // A path must not be empty, however it is written.
      {"-c", ""},
      {"--config", ""},
      {"--config="},
      {"-c", "a.yaml", "-c", "b.yaml"},
      {"-c", "a.yaml", "--config", "a.yaml"},
      {"-l", "info", "--log-level", "debug"},
      {"--log-level=", "--log-level="},
      {"--log-level=", "debug"},
      {"-c="},
      {"-c=", "x.yaml"},
      {"-l=", "-l="},
      // After "--" nothing is an option, help and version included.
      {"--", "-h"},
      {"--", "--version"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const auto args = parse(arguments);
    ASSERT_FALSE(args.has_value());
    // Nothing goes to standard output on a refusal; the hint always ends the error text and never
    // begins it.
    EXPECT_EQ(args.error().status, 2);
    EXPECT_EQ(args.error().out, "");
    EXPECT_TRUE(args.error().err.ends_with("Run with --help for more information.\n"))
        << args.error().err;
    EXPECT_FALSE(args.error().err.starts_with("Run with"))
        << "the parser's own message comes first";
  }
  // The message names the long option even when the short "-c" was written.
  EXPECT_NE(parse({"-c", ""}).error().err.find("--config"), std::string::npos);
  EXPECT_NE(parse({"serve"}).error().err.find("serve"), std::string::npos);
}

TEST(Args, TheMessageNamesTheArgumentsInTheOrderGiven) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Several stray arguments share one plural line, joined by spaces in the order given, and
  // "--conf" is not taken as short for "--config"; a single one gets the singular wording.
  const std::vector<Case> cases = {
      {{"--conf", "foo"}, "The following arguments were not expected: --conf foo\n"},
      {{"a", "b", "c"}, "The following arguments were not expected: a b c\n"},
      {{"-c", "q.yaml", "x", "--bogus", "y"},
       "The following arguments were not expected: x --bogus y\n"},
      {{"serve"}, "The following argument was not expected: serve\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const auto args = parse(c.arguments);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 2);
    EXPECT_EQ(args.error().err, c.message + "Run with --help for more information.\n");
  }
}

// Help ends with status 0, its text on standard output and nothing on the error stream, whatever
// else the line holds.
TEST(Args, HelpListsEveryOptionWhereverItStands) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"-h"},
      {"-c", "a.yaml", "--help"},
      {"--help", "-l", "debug"},
      {"--bogus", "-h"},
      // Where a value was due, and over every other fault of the line.
      {"-c", "--help"},
      {"-l", "--help"},
      {"--log-level", "--help"},
      {"-c", "-h"},
      {"-c", "a", "-c", "b", "-h"},
      {"-c", "", "-h"},
      {"-c=", "--help"},
      {"-h", "--"},
      {"serve", "--help", "--", "x"},
      // Help wins over version.
      {"-V", "-h"},
      {"--help", "--version"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const auto args = parse(arguments);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 0);
    EXPECT_EQ(args.error().err, "");
    const std::string& help = args.error().out;
    for (const char* expected :
         {"Local LLM preprocessor - guards the boundary between workspace and remote inference "
          "APIs\n",
          "Usage: quellmar [OPTIONS]", "-c,--config CONFIG", "quellmar.yaml",
          "Configuration file path", "-l,--log-level LOG_LEVEL",
          "Log level (trace, debug, info, warn, error)", "-h,--help", "-V,--version"}) {
      // Each fragment only has to appear somewhere in the help text.
      EXPECT_NE(help.find(expected), std::string::npos) << expected << " in\n" << help;
    }
  }
}

// Version ends with status 0 and wins over every fault except help.
TEST(Args, VersionIsTheProgramNameAndVersion) {
  const std::vector<std::vector<std::string>> cases = {
      {"-V"},
      {"--version"},
      {"-l", "debug", "--version"},
      // Where a value was due, and over every fault of the line but help.
      {"-c", "--version"},
      {"-l", "-V"},
      {"-c", "a", "-c", "b", "-V"},
      {"-c", "", "--version"},
      {"--bogus", "-V"},
      {"-V", "--", "-h"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // With the program path "/opt/tools/qm", the version line still names "quellmar", unlike the
    // usage line.
    EXPECT_EQ(parse(arguments, "/opt/tools/qm"), std::unexpected(Exit{0, "quellmar 0.1.0\n", ""}));
  }
}

TEST(Args, UsageShowsTheFileNameTheProgramWasStartedAs) {
  // Only the file name of the path is shown: "/opt/tools/qm" gives "qm".
  const auto args = parse({"--help"}, "/opt/tools/qm");
  ASSERT_FALSE(args.has_value());
  EXPECT_NE(args.error().out.find("Usage: qm [OPTIONS]"), std::string::npos) << args.error().out;
}

TEST(Args, ReadsNothingFromTheEnvironment) {
  ::setenv("CONFIG", "elsewhere.yaml", 1);
  ::setenv("LOG_LEVEL", "trace", 1);
  // The variables are set only around this call and removed before any assertion can end the test
  // early.
  const auto args = parse({});
  ::unsetenv("CONFIG");
  ::unsetenv("LOG_LEVEL");
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->config, std::filesystem::path("quellmar.yaml"));
  EXPECT_EQ(args->log_level, std::nullopt);
}

TEST(Args, WithoutAProgramPathTheDefaultsHold) {
  // An argc of 0 with no program path: argv holds just the terminating null.
  const char* const argv[] = {nullptr};
  const auto args = parse_args(0, argv);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->config, std::filesystem::path("quellmar.yaml"));
}

}  // namespace
}  // namespace quellmar::app
