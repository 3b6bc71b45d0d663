// The log file: opening it, the bounded queue and the background writer.
#include "logging/detail/file.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "logging/detail/console.hpp"

namespace quellmar::logging::detail {
namespace {

std::expected<FileDescriptor, std::error_code> open_for_append(const std::filesystem::path& path) {
  // O_APPEND puts every write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // from child processes; the umask narrows the 0666 mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return FileDescriptor(fd);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // |old| takes the previous descriptor and closes it at the end of the block, while |other| is
    // left at -1 so its destructor closes nothing; a self-move changes nothing.
    FileDescriptor old(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<FileDescriptor, LogFileError> open_log_file(const std::filesystem::path& path) {
  if (auto file = open_for_append(path)) {
    return *std::move(file);
  }
  std::error_code error;
  // A bare file name has no parent, so |error| stays clear and the open is simply tried again.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), error);
  }
  if (!error) {
    auto file = open_for_append(path);
    if (file) {
      return *std::move(file);
    }
    error = file.error();
  }
  return std::unexpected(LogFileError{path, error});
}

bool LineQueue::push(std::string line) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    // A full queue rejects the line instead of waiting, and accepted_ counts only the lines
    // actually queued.
    if (lines_.size() >= capacity_) {
      return false;
    }
    was_empty = lines_.empty();
    lines_.push_back(std::move(line));
    ++accepted_;
  }
  // The writer only sleeps on an empty queue, so only the first line wakes it.
  if (was_empty) {
    queued_.notify_one();
  }
  return true;
}

bool LineQueue::take_all(std::vector<std::string>& lines) {
  std::unique_lock lock(mutex_);
  // The swap needs |lines| empty on entry, and hands over every queued line at once.
  queued_.wait(lock, [&] { return !lines_.empty() || closed_; });
  lines.swap(lines_);
  // After close this stays true while lines remain, so the writer drains the queue before it
  // stops.
  return !lines.empty();
}

void LineQueue::mark_written(std::size_t count) {
  {
    std::lock_guard lock(mutex_);
    done_ += count;
  }
  written_.notify_all();
}

void LineQueue::wait_written() {
  std::unique_lock lock(mutex_);
  // The target is fixed at the call, so lines pushed while waiting do not lengthen the wait.
  const std::uint64_t target = accepted_;
  written_.wait(lock, [&] { return done_ >= target; });
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  queued_.notify_all();
}

FileOutput::FileOutput(FileDescriptor file, std::size_t capacity, int notice_fd)
    : file_(std::move(file)), notice_fd_(notice_fd), queue_(capacity), writer_([this] { run(); }) {}

FileOutput::~FileOutput() {
  // Close first, so that the writer, once the queue is drained, leaves its loop and the join can
  // return.
  queue_.close();
  writer_.join();
}

void FileOutput::run() {
  std::vector<std::string> lines;
  std::string batch;
  while (queue_.take_all(lines)) {
    batch.clear();
    for (const std::string& line : lines) {
      batch += line;
    }
    // The batch goes out in one write_all call. A failed batch is lost but still marked written,
    // so flush does not wait forever on a failing file.
    if (const int error = write_all(file_.get(), batch); error != 0) {
      write_notice(notice_fd_, "Failed to write log lines to the log file", error);
    }
    queue_.mark_written(lines.size());
    lines.clear();
  }
}

}  // namespace quellmar::logging::detail
