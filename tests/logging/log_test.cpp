/*
 * Tests the public logging calls against a sink that is installed for the whole process.
 * InstalledLogging builds each sink with build_sink, sending its console output to a new file in a
 * temporary directory, and installs it. After each test it flushes, installs a sink built from an
 * empty filter, and puts NO_COLOR back as SetUp found it. Tests set NO_COLOR before they install a
 * sink. The Counted formatter shows whether an argument was formatted at all. The Capture tests
 * check that a live Capture records the events of every thread and that a new one starts empty.
 */
#include "logging/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/detail/sink.hpp"
#include "logging/setup.hpp"
#include "logging/temp_dir.hpp"

namespace {

// Counts how often it is formatted.
struct Counted {
  // Points at the test's counter, which the formatter below increments each time it formats this
  // value.
  int* formatted;
};

}  // namespace

// Increments the counter and then prints the word counted, so a test can tell whether filtering
// stopped formatting or not.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& counted, fmt::format_context& ctx) const {
    ++*counted.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace quellmar::logging {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Installs sinks whose console is a file of the test, with NO_COLOR set or
// cleared as the test asks. Installing is process-wide: the sink left at the
// end shows nothing.
class InstalledLogging : public testing::Test {
 protected:
  // Saves NO_COLOR only when it is set, so TearDown can tell an unset variable from an empty one.
  void SetUp() override {
    if (const char* value = std::getenv("NO_COLOR")) {
      saved_no_color_ = value;
    }
  }

  // Flushes first so queued lines reach their files, then installs a sink that shows nothing.
  // Installing affects the whole process, so without this step the sink would keep using this
  // fixture's console descriptor and directory after they are gone.
  void TearDown() override {
    flush_logging();
    detail::install(*detail::build_sink("", std::nullopt));
    set_no_color(saved_no_color_);
  }

  // Installs the sink of init_logging(|filter|, |file|), its console lines
  // going to a fresh file.
  [[nodiscard]] std::expected<void, LogFileError> install(
      std::string_view filter, const std::optional<std::filesystem::path>& file = std::nullopt) {
    // Each install gets a new numbered console file (console-1, console-2 and so on), so console()
    // reads only what the latest sink wrote.
    console_path_ = dir_.path() / ("console-" + std::to_string(++consoles_));
    console_ = detail::FileDescriptor(
        ::open(console_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // A failed open is recorded as a failure but does not stop the test.
    EXPECT_GE(console_.get(), 0);
    auto sink = detail::build_sink(filter, file, console_.get());
    // When the log file cannot be opened, the error is returned before install, so the sink
    // installed earlier stays in place.
    if (!sink) {
      return std::unexpected(sink.error());
    }
    detail::install(*std::move(sink));
    return {};
  }

  // A nullopt value removes the variable instead of setting it to empty text, because the cases
  // treat unset and empty as different inputs.
  static void set_no_color(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("NO_COLOR", value->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }

  // What the console of the last installed sink received.
  [[nodiscard]] std::string console() const { return read_file(console_path_); }

  // Holds the console files and the log files. It is removed with everything in it when the
  // fixture ends.
  TempDir dir_;

 private:
  std::optional<std::string> saved_no_color_;
  int consoles_ = 0;
  std::filesystem::path console_path_;
  // Stays -1 until the first install opens a console file.
  detail::FileDescriptor console_{-1};
};

// Splits on line feeds and drops them. "a\nb\n" gives {"a", "b"}: the final line feed adds no
// empty line. Text without a final line feed keeps its last piece, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST_F(InstalledLogging, FileReceivesTheConsoleLinesWithoutThreadIds) {
  set_no_color("1");
  // The two missing parent directories check that opening the log file creates them.
  const auto log_file = dir_.path() / "missing" / "folder" / "quellmar.log";
  // The filter "quellmar=debug" shows debug and above for that target and the targets below it
  // only, so the curl line and the trace line must not appear.
  ASSERT_TRUE(install("quellmar=debug", log_file).has_value());
  info("quellmar", "Starting QUELLMAR v0.1.0");
  debug("quellmar::intent", "Intent: {} (confidence {:.2f})", "SHELL", 0.9);
  info("curl", "hidden: not a quellmar target");
  trace("quellmar::intent", "hidden: below debug");
  // A joined thread must get a different thread number than the test thread, and its escape byte
  // must be escaped in both outputs.
  std::thread([] { error("quellmar::llm", "from another thread: \x1b[2J"); }).join();
  flush_logging();

  const auto console_lines = split_lines(console());
  ASSERT_EQ(console_lines.size(), 3u) << console();
  // Thread numbers have at least two digits because of the zero padding.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) ThreadId\(\d{2,}\) [a-z:]+: .*)");
  std::vector<std::string> without_thread_ids;
  std::vector<std::string> thread_ids;
  const std::regex thread_id(R"( (ThreadId\(\d+\)))");
  for (const std::string& line : console_lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, thread_id)) << line;
    thread_ids.push_back(match[1]);
    // Removing the thread id together with its leading space should leave exactly the line that
    // the file receives.
    without_thread_ids.push_back(std::regex_replace(line, thread_id, ""));
  }
  EXPECT_EQ(thread_ids[0], thread_ids[1]);
  EXPECT_NE(thread_ids[0], thread_ids[2]);
  EXPECT_TRUE(without_thread_ids[0].ends_with("Z  INFO quellmar: Starting QUELLMAR v0.1.0"));
  EXPECT_TRUE(
      without_thread_ids[1].ends_with("Z DEBUG quellmar::intent: Intent: SHELL (confidence 0.90)"));
  EXPECT_TRUE(
      without_thread_ids[2].ends_with("Z ERROR quellmar::llm: from another thread: \\x1b[2J"));
  // The file gets the same lines in the same order, with no thread ids and, since NO_COLOR is set,
  // no colour.
  EXPECT_EQ(split_lines(read_file(log_file)), without_thread_ids);
}

TEST_F(InstalledLogging, ColoursFollowNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool colours;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"", true}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color.value_or("(unset)"));
    set_no_color(c.no_color);
    // All cases share one log file, so each case removes it first and the check sees only this
    // install's line.
    const auto log_file = dir_.path() / "colours.log";
    std::filesystem::remove(log_file);
    ASSERT_TRUE(install("info", log_file).has_value());
    warn("quellmar::config", "m");
    flush_logging();
    // Colour applies to the file as well as to the console: both have the escape sequences, or
    // neither does.
    for (const std::string& text : {console(), read_file(log_file)}) {
      EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colours) << text;
      EXPECT_EQ(text.find("\x1b[33m WARN\x1b[0m") != std::string::npos, c.colours) << text;
    }
  }
}

TEST_F(InstalledLogging, FormatsOnlyWhatPassesTheFilter) {
  set_no_color("1");
  // The most specific directive wins: quellmar::server is off, so even an error there is hidden,
  // while the global warn hides info.
  ASSERT_TRUE(install("warn,quellmar::server=off", std::nullopt).has_value());
  int formatted = 0;
  info("quellmar", "{}", Counted{&formatted});
  error("quellmar::server", "{}", Counted{&formatted});
  // Both calls were filtered out before formatting, so the counter stays at 0.
  EXPECT_EQ(formatted, 0);
  // enabled answers from the filter alone, without formatting anything.
  EXPECT_FALSE(enabled(Level::Info, "quellmar"));
  EXPECT_TRUE(enabled(Level::Warn, "quellmar"));
  warn("quellmar", "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_NE(console().find("quellmar: counted"), std::string::npos);
}

// A library is asked for its debug lines only when the filter shows them.
TEST_F(InstalledLogging, ALibraryDebugSinkExistsOnlyWhereItsLinesAreShown) {
  set_no_color("1");
  struct Case {
    std::string_view filter;
    bool shown;
  };
  // curl debug lines are shown by a global debug or trace, by its own debug directive, or by
  // naming it bare as in "info,curl". They are hidden by a global info, by curl=info, or by a
  // directive for another target. A more specific curl=off beats a global debug, and an empty
  // filter shows nothing.
  const std::vector<Case> cases = {
      {"debug", true},           {"trace", true}, {"curl=debug", true},
      {"info,curl", true},       {"info", false}, {"curl=info", false},
      {"quellmar=debug", false}, {"", false},     {"debug,curl=off", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    ASSERT_TRUE(install(c.filter, std::nullopt).has_value());
    const auto sink = library_debug_sink(CURL_TARGET);
    // The returned callable is empty, and so converts to false, when the filter hides curl's debug
    // lines.
    EXPECT_EQ(static_cast<bool>(sink), c.shown);
    if (sink) {
      sink("Connected to 127.0.0.1 (127.0.0.1) port 9 (#0)");
      const auto lines = split_lines(console());
      // Each install writes to a new console file, so exactly this one line is expected.
      ASSERT_EQ(lines.size(), 1u) << console();
      EXPECT_NE(lines[0].find("Z DEBUG ThreadId("), std::string::npos) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" curl: Connected to 127.0.0.1 (127.0.0.1) port 9 (#0)"))
          << lines[0];
    }
  }
}

TEST_F(InstalledLogging, AnInvalidFilterBecomesInfo) {
  // The invalid level in one directive makes the whole filter become info: info is shown for any
  // target and debug is not.
  ASSERT_TRUE(install("info,quellmar=loud", std::nullopt).has_value());
  EXPECT_TRUE(enabled(Level::Info, "quellmar"));
  EXPECT_TRUE(enabled(Level::Info, "curl"));
  EXPECT_FALSE(enabled(Level::Debug, "quellmar"));
}

TEST_F(InstalledLogging, AnEmptyFilterShowsNothing) {
  // An empty filter, unlike an invalid one, shows nothing, not even errors.
  ASSERT_TRUE(install("", std::nullopt).has_value());
  error("quellmar", "not shown");
  EXPECT_FALSE(enabled(Level::Error, "quellmar"));
  EXPECT_EQ(console(), "");
}

TEST_F(InstalledLogging, AFileThatCannotBeOpenedIsAnErrorAndInstallsNothing) {
  // Installs a sink that shows nothing first, so the final check proves that the failed install
  // left that sink in place.
  ASSERT_TRUE(install("off", std::nullopt).has_value());
  { std::ofstream(dir_.path() / "plain") << "not a directory"; }
  // A regular file stands where a directory is needed, so opening fails with not_a_directory.
  const auto log_file = dir_.path() / "plain" / "quellmar.log";
  const auto installed = install("trace", log_file);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().path, log_file);
  EXPECT_TRUE(installed.error().error == std::errc::not_a_directory);
  EXPECT_EQ(installed.error().message(),
            "Failed to open log file \"" + log_file.string() + "\": Not a directory");
  EXPECT_FALSE(enabled(Level::Error, "quellmar")) << "the earlier sink stays";
}

// Without it, a console whose reader has gone would end the process at the
// next line instead of costing that line.
TEST_F(InstalledLogging, InitLoggingIgnoresBrokenPipes) {
  // The empty filter still installs a sink; the test then reads the current SIGPIPE handler
  // without changing it, by passing a null new action.
  ASSERT_TRUE(init_logging("", std::nullopt).has_value());
  struct sigaction action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

TEST(Capture, RecordsEveryEventOfEveryThread) {
  Capture capture;
  // While a Capture is alive, every level and every target counts as enabled.
  EXPECT_TRUE(enabled(Level::Trace, "anything"));
  trace("quellmar::intent", "routing {} to {}", "SHELL", "local_only");
  std::thread([] { warn("quellmar::llm", "from a thread"); }).join();
  info("quellmar::intent", "other level");
  const std::vector<Event> expected = {
      {Level::Trace, "quellmar::intent", "routing SHELL to local_only"},
      {Level::Warn, "quellmar::llm", "from a thread"},
      {Level::Info, "quellmar::intent", "other level"},
  };
  // Each event records the level, the target and the formatted message. The order is the order of
  // the calls, because the thread is joined before the next call.
  EXPECT_EQ(capture.events(), expected);
  // messages filters by both level and target and returns only the message texts.
  EXPECT_EQ(capture.messages(Level::Trace, "quellmar::intent"),
            std::vector<std::string>{"routing SHELL to local_only"});
  EXPECT_TRUE(capture.messages(Level::Error, "quellmar::intent").empty());
}

TEST(Capture, ANewCaptureStartsEmpty) {
  {
    Capture first;
    error("quellmar", "recorded by the first");
  }
  // This event comes after the first Capture is destroyed and before the second exists, so neither
  // keeps it.
  error("quellmar", "recorded by none");
  Capture second;
  EXPECT_TRUE(second.events().empty());
}

}  // namespace
}  // namespace quellmar::logging
