/*
 * Tests how Config::load picks its source: a given path first, then config/default.yaml relative
 * to the working directory, then config.yaml under the per-user directory. It also checks how each
 * read, parse and validation failure is reported. The Lookup fixture gives every test an empty
 * temporary working directory and points XDG_CONFIG_HOME inside it, so files left by one test and
 * any real user configuration stay out of another. Tests write files with the fixture's write
 * helper and call load or from_file. Free tests cover user_config_dir, quoted_path and the shipped
 * default file.
 */
#include "config/lookup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "config/config.hpp"
#include "logging/log.hpp"

namespace quellmar::config {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary working directory with its own
// per-user configuration directory, and puts both back afterwards.
class Lookup : public ::testing::Test {
 protected:
  // The old working directory and XDG_CONFIG_HOME are saved before either is replaced, so TearDown
  // can restore or unset them. mkdtemp fills the XXXXXX in pattern in place, so afterwards pattern
  // holds the created directory's name. If it returns null, the ASSERT ends SetUp and the test
  // body does not run.
  void SetUp() override {
    previous_dir_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "quellmar-lookup-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Working in root_/work keeps relative paths such as config/default.yaml inside the temporary
    // tree, away from the process's original working directory.
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) {
      previous_xdg_ = xdg;
    }
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  }

  // The working directory is restored before root_ is removed, so the process does not go on
  // running inside a deleted directory. remove_all takes an error_code, so a cleanup failure
  // cannot throw out of TearDown.
  void TearDown() override {
    fs::current_path(previous_dir_);
    if (previous_xdg_) {
      ::setenv("XDG_CONFIG_HOME", previous_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Creates any missing parent directories, then writes the text byte for byte. Binary mode avoids
  // newline translation, and the unnamed stream is flushed and closed at the end of the statement,
  // so the file is complete before the next load reads it.
  static void write(const fs::path& path, std::string_view text) {
    if (path.has_parent_path()) {
      fs::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary) << text;
  }

  // Mirrors the layout user_config_dir builds under XDG_CONFIG_HOME (see the UserConfigDir test),
  // which SetUp points at root_/xdg.
  fs::path user_file() const {
    return root_ / "xdg" / "quellmar" / "quellmar" / "config" / "config.yaml";
  }

  fs::path root_;
  fs::path previous_dir_;
  // Empty when XDG_CONFIG_HOME was unset, which tells TearDown to unset it again rather than set
  // an empty value.
  std::optional<std::string> previous_xdg_;
};

// All three places exist, yet the given file wins outright. It is empty, so the result equals the
// section defaults with neither bind value mixed in, and choosing it logs no event at all.
TEST_F(Lookup, GivenPathComesFirstAndLogsNothing) {
  write("given.yaml", "");
  write("config/default.yaml", "server: {bind: 'default:1'}\n");
  write(user_file(), "server: {bind: 'user:1'}\n");
  const logging::Capture capture;
  const auto config = Config::load("given.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(*config, Config::section_defaults());
  EXPECT_TRUE(capture.events().empty());
}

// With the given path missing, the default file is used over the user file, and one Info message
// names it by its relative path in quotes.
TEST_F(Lookup, DefaultFileComesSecond) {
  write("config/default.yaml", "server: {bind: 'default:1'}\n");
  write(user_file(), "server: {bind: 'user:1'}\n");
  const logging::Capture capture;
  const auto config = Config::load("missing.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "default:1");
  EXPECT_EQ(capture.messages(logging::Level::Info, "quellmar::config"),
            std::vector<std::string>{"Using default configuration from: \"config/default.yaml\""});
}

// Only the user file exists here; its log message quotes the full path through quoted_path, the
// same form QuotedPath checks below.
TEST_F(Lookup, UserFileComesThird) {
  write(user_file(), "server: {bind: 'user:1'}\n");
  const logging::Capture capture;
  const auto config = Config::load("missing.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "user:1");
  EXPECT_EQ(capture.messages(logging::Level::Info, "quellmar::config"),
            std::vector<std::string>{"Using user configuration from: " + quoted_path(user_file())});
}

// No place holds a file, and the error names only the path that was asked for, never the default
// or user locations. The display form quotes the path with each backslash doubled; the debug form
// escapes that text once more, so each original backslash becomes four and each quote gains a
// backslash.
TEST_F(Lookup, NothingFoundNamesOnlyTheGivenPath) {
  struct Case {
    std::string path;
    std::string message;
    std::string debug;
  };
  const Case cases[] = {
      {"quellmar.yaml",
       R"(Configuration file not found: "quellmar.yaml". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"quellmar.yaml\". Create one from config/default.yaml"))"},
      {"", R"(Configuration file not found: "". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"\". Create one from config/default.yaml"))"},
      {R"(C:\cfg\q.yaml)",
       R"(Configuration file not found: "C:\\cfg\\q.yaml". Create one from config/default.yaml)",
       R"(NotFound("Configuration file not found: \"C:\\\\cfg\\\\q.yaml\". Create one from config/default.yaml"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto config = Config::load(c.path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), ConfigError::Kind::NotFound);
    EXPECT_EQ(config.error().display(), c.message);
    EXPECT_EQ(config.error().debug(), c.debug);
  }
}

// An empty given path counts as no path, and load falls through to config/default.yaml.
TEST_F(Lookup, EmptyGivenPathIsAbsent) {
  write("config/default.yaml", "llm: {model: d}\n");
  const auto config = Config::load("");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->llm.model, "d");
}

// A given path that exists but fails to load ends the lookup with that failure.
// config/default.yaml is written empty, which on its own would load as the section defaults, yet
// no case falls back to it. The failures cover reading (a directory, a byte that is not UTF-8),
// parsing, and validation after a successful parse.
TEST_F(Lookup, FirstPresentPlaceDecidesEvenWhenItFails) {
  write("config/default.yaml", "");
  struct Case {
    std::string name;
    std::function<void()> prepare;
    ConfigError::Kind kind;
    std::string display;
  };
  // Each prepare writes only its own file, and all cases share one fixture, so earlier files
  // remain but never affect a later case, which loads a different path. The failed-check case
  // writes the hyphenated key jpeg-quality, which the message names as
  // image_pipeline.jpeg_quality.
  const Case cases[] = {
      {"directory", [] { fs::create_directories("dir.yaml"); }, ConfigError::Kind::FileRead,
       "Failed to read configuration file: Is a directory (os error 21)"},
      {"not UTF-8", [] { write("latin1.yaml", "server: {bind: 'caf\xe9'}\n"); },
       ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"syntax error", [] { write("broken.yaml", "server: [\n"); }, ConfigError::Kind::Parse,
       "Failed to parse configuration: did not find expected node content while parsing a flow "
       "node started at line 2 column 1 at line 2 column 1"},
      {"failed check", [] { write("invalid.yaml", "image-pipeline: {jpeg-quality: 0}\n"); },
       ConfigError::Kind::Validation,
       "Invalid configuration: image_pipeline.jpeg_quality must be between 1 and 100"},
  };
  // Maps each case name to the file its prepare creates; at() throws if a name has no entry, so a
  // case added without a path fails instead of loading something else.
  const std::map<std::string, std::string> paths = {{"directory", "dir.yaml"},
                                                    {"not UTF-8", "latin1.yaml"},
                                                    {"syntax error", "broken.yaml"},
                                                    {"failed check", "invalid.yaml"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto config = Config::load(paths.at(c.name));
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind(), c.kind);
    EXPECT_EQ(config.error().display(), c.display);
  }
}

// Editors may open a UTF-8 file with a byte order mark; the file loads as
// without it and its errors count columns from after it.
TEST_F(Lookup, AByteOrderMarkOpeningTheFileIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  write("marked.yaml", bom + "---\nserver:\n  bind: 127.0.0.1:9\n");
  const auto config = Config::load("marked.yaml");
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->server.bind, "127.0.0.1:9");

  // Columns count from after the mark. The first bind follows the nine characters "server: {" and
  // sits at column 10; the second follows the eighteen characters "server: {bind: a, " and sits at
  // column 19. A repeated key is a parse error, not a silent overwrite.
  write("repeated.yaml", bom + "server: {bind: a, bind: b}\n");
  const auto repeated = Config::load("repeated.yaml");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().display(),
            "Failed to parse configuration: duplicate entry with key \"bind\" (first at line 1 "
            "column 10) at line 1 column 19");
}

// from_file reads one path with no lookup. A read failure keeps its IoError: invalid UTF-8 appears
// as a custom InvalidData error, and a missing file as an IoError of kind NotFound.
TEST_F(Lookup, FileReadErrorsKeepTheirIoError) {
  write("latin1.yaml", "\xff");
  const auto config = Config::from_file("latin1.yaml");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(
      config.error().debug(),
      R"(FileRead(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))");
  const auto missing = Config::from_file("missing.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
}

// A device that never ends is refused once it outgrows any configuration,
// instead of being read until memory runs out.
TEST_F(Lookup, AnEndlessFileIsRefused) {
  // /dev/zero yields zeros without end, so the read has to stop at the size limit named in the
  // message rather than at end of file.
  const auto config = Config::from_file("/dev/zero");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(),
            "Failed to read configuration file: configuration file is larger than 128 MiB");
}

// Link targets are relative to the working directory where the links are made. A link to a missing
// target is treated like a missing file, and with no default or user file present the lookup ends
// in NotFound.
TEST_F(Lookup, LinksAreFollowed) {
  write("real.yaml", "llm: {model: linked}\n");
  fs::create_symlink("real.yaml", "link.yaml");
  fs::create_symlink("nowhere.yaml", "dangling.yaml");
  const auto linked = Config::load("link.yaml");
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->llm.model, "linked");
  // A link to nothing has no metadata: absent.
  const auto dangling = Config::load("dangling.yaml");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().kind(), ConfigError::Kind::NotFound);
}

// user_config_dir takes the environment lookup as a callable, so each case supplies its own
// variables without touching the process environment. XDG_CONFIG_HOME is used only when it is
// absolute. An empty or relative value falls back to HOME/.config, and a relative or missing HOME
// gives no directory.
TEST(UserConfigDir, FromTheEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"XDG_CONFIG_HOME",
       {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}},
       fs::path("/x/quellmar/quellmar/config")},
      {"HOME", {{"HOME", "/home/u"}}, fs::path("/home/u/.config/quellmar/quellmar/config")},
      {"relative XDG_CONFIG_HOME",
       {{"XDG_CONFIG_HOME", "x"}, {"HOME", "/home/u"}},
       fs::path("/home/u/.config/quellmar/quellmar/config")},
      {"empty XDG_CONFIG_HOME",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       fs::path("/home/u/.config/quellmar/quellmar/config")},
      {"relative HOME", {{"HOME", "home"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns a pointer into the case's own map, which outlives the call; an absent name yields
    // null, as std::getenv does.
    const auto getenv = [&](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(user_config_dir(getenv), c.expected);
  }
}

// Wraps the path text in double quotes and escapes the backslashes and double quotes inside it,
// the form used in the lookup log and error messages.
TEST(QuotedPath, IsTheDebugFormOfThePathText) {
  EXPECT_EQ(quoted_path("config/default.yaml"), R"("config/default.yaml")");
  EXPECT_EQ(quoted_path(R"(C:\Users\me\q.yaml)"), R"("C:\\Users\\me\\q.yaml")");
  EXPECT_EQ(quoted_path("a\"b"), R"("a\"b")");
}

// Reads config/default.yaml under QUELLMAR_SOURCE_DIR rather than the temporary directory. It must
// load and equal the section defaults in code, so a change to either needs the same change in the
// other.
TEST(DefaultFile, HoldsEverySectionDefault) {
  const fs::path path = fs::path(QUELLMAR_SOURCE_DIR) / "config" / "default.yaml";
  const auto config = Config::from_file(path);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(*config, Config::section_defaults());
}

}  // namespace
}  // namespace quellmar::config
