/*
 * Tests the output pieces under the logging sink. ConsoleOutput writes whole lines to a descriptor
 * from many threads and reports failed writes on a second descriptor. LineQueue is a bounded queue
 * that hands its lines over in batches. open_log_file opens the log file, and FileOutput takes
 * pushed lines and writes them there by flush or when it is destroyed. Sink puts these together
 * with a filter and a clock. current_thread_number is checked on its own. The helpers open files
 * in a TempDir, build bursts of distinct lines, and run a body on several joined threads.
 */
#include "logging/detail/sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logging/detail/console.hpp"
#include "logging/detail/file.hpp"
#include "logging/temp_dir.hpp"

namespace quellmar::logging::detail {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Splits on line feeds with getline, so a final line feed adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

FileDescriptor open_or_fail(const std::filesystem::path& path, int flags) {
  // O_CLOEXEC is always added. A failed open records a failure and still returns the wrapped -1.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << path;
  return FileDescriptor(fd);
}

// Lines of |threads| threads, |per_thread| each, all distinct.
std::vector<std::string> burst_lines(int threads, int per_thread) {
  // Each line names its thread and its index, which later tests parse back. Its padding is i % 7
  // times 40 characters, between 0 and 240, so the writes have different sizes.
  std::vector<std::string> lines;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      lines.push_back("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(static_cast<std::size_t>(i % 7) * 40, 'x') + "\n");
    }
  }
  return lines;
}

void run_threads(int threads, auto&& body) {
  // The jthreads join in the vector's destructor, so every body has finished when this function
  // returns. body is captured by reference, and it outlives them.
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&body, t] { body(t); });
  }
}

TEST(ConsoleOutput, LinesOfManyThreadsStayWhole) {
  TempDir dir;
  const auto path = dir.path() / "console";
  const FileDescriptor out = open_or_fail(path, O_WRONLY | O_CREAT | O_APPEND);
  ConsoleOutput console(out.get());
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 500;
  const auto lines = burst_lines(THREADS, PER_THREAD);
  // Eight threads write at once. Lines must not mix inside a line, but their order across threads
  // is free, so both sides are sorted before they are compared.
  run_threads(THREADS, [&](int t) {
    for (int i = 0; i < PER_THREAD; ++i) {
      console.write(lines[static_cast<std::size_t>(t * PER_THREAD + i)]);
    }
  });
  auto written = lines_of(read_file(path));
  // Joining and then splitting again puts the expected lines in the same form as lines_of, without
  // line feeds.
  auto expected = lines_of(std::accumulate(lines.begin(), lines.end(), std::string()));
  std::ranges::sort(written);
  std::ranges::sort(expected);
  EXPECT_EQ(written, expected);
}

TEST(ConsoleOutput, AFailedWriteLosesTheLineAndLeavesANotice) {
  TempDir dir;
  const FileDescriptor read_only = open_or_fail(dir.path() / "closed", O_RDONLY | O_CREAT);
  const FileDescriptor notices =
      open_or_fail(dir.path() / "notices", O_WRONLY | O_CREAT | O_APPEND);
  // Writing to a descriptor opened read-only fails with EBADF. Each failed line leaves one notice
  // on the second descriptor, and the line itself is lost, not retried.
  ConsoleOutput console(read_only.get(), notices.get());
  console.write("first line\n");
  console.write("second line\n");
  EXPECT_EQ(read_file(dir.path() / "notices"),
            "Failed to write a log line to standard output: Bad file descriptor\n"
            "Failed to write a log line to standard output: Bad file descriptor\n");
  EXPECT_EQ(read_file(dir.path() / "closed"), "");
}

TEST(LineQueue, DropsWhatFindsItFullAndHandsOverInOrder) {
  // Capacity 3: the fourth push returns false and its line is gone. take_all moves every queued
  // line out in push order, and after mark_written their room is free again. take_all returns
  // false only when the queue is both closed and empty.
  LineQueue queue(3);
  EXPECT_TRUE(queue.push("a"));
  EXPECT_TRUE(queue.push("b"));
  EXPECT_TRUE(queue.push("c"));
  EXPECT_FALSE(queue.push("dropped"));
  std::vector<std::string> taken;
  ASSERT_TRUE(queue.take_all(taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c"}));
  queue.mark_written(taken.size());
  // Taken lines no longer count against the capacity.
  EXPECT_TRUE(queue.push("d"));
  queue.close();
  taken.clear();
  ASSERT_TRUE(queue.take_all(taken));
  EXPECT_EQ(taken, (std::vector<std::string>{"d"}));
  queue.mark_written(taken.size());
  queue.wait_written();
  taken.clear();
  EXPECT_FALSE(queue.take_all(taken)) << "closed and drained";
}

TEST(LogFile, CreatesMissingDirectoriesAndAppends) {
  TempDir dir;
  const auto path = dir.path() / "logs" / "nested" / "quellmar.log";
  // Opening twice checks that the file is appended to, not truncated. The first open also creates
  // both missing directories.
  for (std::string_view line : {"first\n", "second\n"}) {
    auto file = open_log_file(path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    // write_all returns 0 when the whole line was written.
    ASSERT_EQ(write_all(file->get(), line), 0);
  }
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

TEST(LogFile, ReportsAPathThatCannotBeOpened) {
  TempDir dir;
  { std::ofstream(dir.path() / "plain") << "a file, not a directory"; }
  struct Case {
    std::filesystem::path path;
    std::errc error;
  };
  // The error keeps the exact path that was asked for, and its code compares with std::errc. A
  // regular file anywhere up the path gives not_a_directory, even two levels up. An empty path
  // gives no_such_file_or_directory.
  const std::vector<Case> cases = {
      {dir.path(), std::errc::is_a_directory},
      {dir.path() / "plain" / "quellmar.log", std::errc::not_a_directory},
      {dir.path() / "plain" / "deeper" / "quellmar.log", std::errc::not_a_directory},
      {"", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto file = open_log_file(c.path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().path, c.path);
    EXPECT_TRUE(file.error().error == c.error) << file.error().message();
  }
}

TEST(FileOutput, ABurstOfManyThreadsLosesNothingWhileThereIsRoom) {
  TempDir dir;
  const auto path = dir.path() / "quellmar.log";
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 2'000;
  const auto lines = burst_lines(THREADS, PER_THREAD);
  {
    // The capacity equals the total number of lines, so no push is dropped, and flush returns only
    // once all of them are in the file.
    FileOutput file(*open_log_file(path), THREADS * PER_THREAD);
    run_threads(THREADS, [&](int t) {
      for (int i = 0; i < PER_THREAD; ++i) {
        file.push(lines[static_cast<std::size_t>(t * PER_THREAD + i)]);
      }
    });
    file.flush();
    const auto written = lines_of(read_file(path));
    ASSERT_EQ(written.size(), lines.size());
    // Each thread's lines arrive in the order it queued them.
    std::array<int, THREADS> next{};
    for (const std::string& line : written) {
      std::istringstream in(line);
      std::string word;
      int thread = 0;
      int index = 0;
      in >> word >> thread >> word >> index;
      ASSERT_EQ(index, next[static_cast<std::size_t>(thread)]++) << line;
    }
  }
}

TEST(FileOutput, WritesWhatIsStillQueuedWhenItEnds) {
  TempDir dir;
  const auto path = dir.path() / "quellmar.log";
  {
    // Uses the default capacity. The destructor at the closing brace writes every line still
    // queued, from the first to the last.
    FileOutput file(*open_log_file(path));
    for (int i = 0; i < 1000; ++i) {
      file.push("line " + std::to_string(i) + "\n");
    }
  }
  const auto written = lines_of(read_file(path));
  ASSERT_EQ(written.size(), 1000u);
  EXPECT_EQ(written.front(), "line 0");
  EXPECT_EQ(written.back(), "line 999");
}

// A fixed clock, so the timestamps in the expected lines are known in advance.
Timestamp fixed_clock() noexcept {
  using namespace std::chrono;
  return sys_days{2025y / March / 1} + 9h + 30min + 5s + 123456us;
}

// The console line carries this thread's number and the file line does not. Both escape the
// message.
TEST(Sink, WritesTheConsoleLineAndQueuesTheFileLine) {
  TempDir dir;
  const FileDescriptor console =
      open_or_fail(dir.path() / "console", O_WRONLY | O_CREAT | O_APPEND);
  SinkOptions options;
  options.colour = false;
  options.console_fd = console.get();
  options.file = std::make_unique<FileOutput>(*open_log_file(dir.path() / "quellmar.log"));
  options.clock = fixed_clock;
  Sink sink(*Filter::parse("info"), std::move(options));
  sink.write(Level::Info, "quellmar", "Starting QUELLMAR v0.1.0");
  sink.write(Level::Warn, "quellmar::intent", "ESC \x1b here");
  // The file line is only queued, so it is flushed before the file is read.
  sink.flush();
  // Formatted the way append_line pads thread numbers, to at least two digits.
  const std::string thread_id = fmt::format("ThreadId({:02})", current_thread_number());
  EXPECT_EQ(read_file(dir.path() / "console"),
            "2025-03-01T09:30:05.123456Z  INFO " + thread_id +
                " quellmar: Starting QUELLMAR v0.1.0\n" + "2025-03-01T09:30:05.123456Z  WARN " +
                thread_id + " quellmar::intent: ESC \\x1b here\n");
  EXPECT_EQ(read_file(dir.path() / "quellmar.log"),
            "2025-03-01T09:30:05.123456Z  INFO quellmar: Starting QUELLMAR v0.1.0\n"
            "2025-03-01T09:30:05.123456Z  WARN quellmar::intent: ESC \\x1b here\n");
}

// A number stays the same within a thread, and differs between the main thread and eight others.
TEST(ThreadNumber, EachThreadHasItsOwnStableNumber) {
  const std::uint32_t mine = current_thread_number();
  EXPECT_EQ(current_thread_number(), mine);
  constexpr int THREADS = 8;
  std::array<std::uint32_t, THREADS> numbers{};
  run_threads(THREADS,
              [&](int t) { numbers[static_cast<std::size_t>(t)] = current_thread_number(); });
  std::set<std::uint32_t> distinct(numbers.begin(), numbers.end());
  distinct.insert(mine);
  // Nine distinct values means no two of the nine threads share a number, and the smallest number
  // is at least 1.
  EXPECT_EQ(distinct.size(), THREADS + 1u);
  EXPECT_GE(*distinct.begin(), 1u);
}

}  // namespace
}  // namespace quellmar::logging::detail
