// The file output: lines appended to the log file by one background writer
// thread, behind a bounded queue that never makes the emitting thread wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/setup.hpp"

namespace quellmar::logging::detail {

// An owned file descriptor, closed on destruction.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Opens |path| (relative to the working directory) for appending, creating
// the file when it is missing. When that fails, creates the missing parent
// directories and tries once more. Errors: the error of the last attempt,
// or of creating the directories when that failed.
[[nodiscard]] std::expected<FileDescriptor, LogFileError> open_log_file(
    const std::filesystem::path& path);

// The lines handed to the writer and not yet taken by it, at most |capacity|.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues |line| unless the queue is full; never waits. Returns whether the
  // line was queued.
  bool push(std::string line);

  // Waits until lines are queued or the queue is closed, then moves every
  // queued line, in order, into the empty |lines|. Returns false once the
  // queue is closed and nothing is left.
  bool take_all(std::vector<std::string>& lines);

  // Records that the writer is done with the |count| lines it took last.
  void mark_written(std::size_t count);

  // Waits until every line queued before the call has been marked written.
  void wait_written();

  // Wakes the writer for the last time; lines queued afterwards stay queued.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable queued_;   // to the writer: lines arrived, or closed
  std::condition_variable written_;  // to wait_written: the writer made progress
  std::vector<std::string> lines_;
  std::uint64_t accepted_ = 0;  // lines queued since the start
  std::uint64_t done_ = 0;      // lines marked written since the start
  bool closed_ = false;
};

class FileOutput {
 public:
  static constexpr std::size_t QUEUE_CAPACITY = 128'000;

  // Starts the writer thread over the open |file|; notices of failed writes
  // go to |notice_fd|.
  explicit FileOutput(FileDescriptor file, std::size_t capacity = QUEUE_CAPACITY,
                      int notice_fd = 2);
  // Writes every line still queued, then ends the writer thread.
  ~FileOutput();
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  // Hands |line| to the writer; a line that finds the queue full is dropped.
  void push(std::string line) { (void)queue_.push(std::move(line)); }

  // Returns once every line pushed before the call is in the file.
  void flush() { queue_.wait_written(); }

 private:
  void run();

  FileDescriptor file_;
  int notice_fd_;
  LineQueue queue_;
  std::thread writer_;  // last: starts once everything it uses exists
};

}  // namespace quellmar::logging::detail
