/*
 * Tests ConfigError, which records why a configuration could not be loaded: a read failure holding
 * an IoError, a parse failure holding a yaml::Error, a not-found message, or a validation message.
 * Display puts a fixed prefix before the held error or text, except for NotFound, whose text is
 * shown as it is. source() exposes only a held library error.
 */
#include "errors/config_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quellmar {
namespace {

TEST(ConfigError, DisplayAndDebugOfEachVariant) {
  struct Case {
    ConfigError error;
    std::string_view name;
    std::string display;
    std::string debug;
  };
  // A yaml::Error with a Mark adds its line and column to both forms; without one, no position
  // appears.
  const Case cases[] = {
      {ConfigError::file_read(IoError(std::error_code(ENOENT, std::system_category()))), "FileRead",
       "Failed to read configuration file: No such file or directory (os error 2)",
       R"(FileRead(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {ConfigError::parse(yaml::Error("did not find expected key", yaml::Mark{3, 5})), "Parse",
       "Failed to parse configuration: did not find expected key at line 3 column 5",
       R"(Parse(Error("did not find expected key", line: 3, column: 5)))"},
      {ConfigError::parse(yaml::Error("invalid type: unit value, expected a string")), "Parse",
       "Failed to parse configuration: invalid type: unit value, expected a string",
       R"(Parse(Error("invalid type: unit value, expected a string")))"},
      {ConfigError::not_found(
           R"(Configuration file not found: "quellmar.yaml". Create one from config/default.yaml)"),
       "NotFound",
       R"(Configuration file not found: "quellmar.yaml". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"quellmar.yaml\". Create one from config/default.yaml"))"},
      {ConfigError::validation("server.bind must not be empty"), "Validation",
       "Invalid configuration: server.bind must not be empty",
       R"(Validation("server.bind must not be empty"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.name(), c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ConfigError, CauseIsTheHeldLibraryErrorOrNone) {
  const ConfigError read =
      ConfigError::file_read(IoError::custom(IoErrorKind::InvalidData, "not UTF-8"));
  ASSERT_TRUE(read.source().has_value());
  // A custom InvalidData error has no OS number, so its display is the bare text.
  EXPECT_EQ(read.source()->get<IoError>(), read.io_error());
  EXPECT_EQ(read.source()->display(), "not UTF-8");

  const ConfigError parse = ConfigError::parse(yaml::Error("bad"));
  ASSERT_TRUE(parse.source().has_value());
  EXPECT_EQ(parse.source()->get<yaml::Error>(), parse.yaml_error());
  // get<T> with a type other than the held one returns null.
  EXPECT_EQ(parse.source()->get<IoError>(), nullptr);

  EXPECT_FALSE(ConfigError::not_found("x").source().has_value());
  EXPECT_FALSE(ConfigError::validation("x").source().has_value());
}

}  // namespace
}  // namespace quellmar
