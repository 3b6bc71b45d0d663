// Operating-system and custom I/O errors.
#include "errors/io_error.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/text/debug_quote.hpp"

namespace quellmar {
namespace {

// Indexed by IoErrorKind; the order follows the enum.
constexpr std::array<std::string_view, 36> IO_ERROR_KIND_NAMES = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "StorageFull",
    "NotSeekable",
    "FileTooLarge",
    "ResourceBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "Other",
    "Uncategorized",
};
// Checks only the count, so a kind added to the enum without a name fails to compile; the order
// must still be kept by hand.
static_assert(IO_ERROR_KIND_NAMES.size() ==
              static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

}  // namespace

std::string_view to_string(IoErrorKind kind) noexcept {
  // The enum value is the index, so |kind| must be one of the enumerators.
  return IO_ERROR_KIND_NAMES[static_cast<std::size_t>(kind)];
}

IoErrorKind io_error_kind_of(int errno_value) noexcept {
  // EPERM and EACCES share a kind, as do ENOSYS and EOPNOTSUPP. Any value not listed, 0 included,
  // gives Uncategorized; InvalidData, UnexpectedEof and Other never come from here.
  switch (errno_value) {
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case ENOENT:
      return IoErrorKind::NotFound;
    case EINTR:
      return IoErrorKind::Interrupted;
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EFBIG:
      return IoErrorKind::FileTooLarge;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ESPIPE:
      return IoErrorKind::NotSeekable;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case ENETDOWN:
      return IoErrorKind::NetworkDown;
    case ENETUNREACH:
      return IoErrorKind::NetworkUnreachable;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case EHOSTUNREACH:
      return IoErrorKind::HostUnreachable;
    default:
      return IoErrorKind::Uncategorized;
  }
}

// Starts as Other with the code's message; only the system and generic categories carry errno
// values, so only they get a mapped kind and an os code. Without an os code, message() shows the
// bare text and debug() the Custom form.
IoError::IoError(std::error_code code) : kind_(IoErrorKind::Other), text_(code.message()) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    kind_ = io_error_kind_of(code.value());
    os_code_ = code.value();
  }
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
  // A custom error never has an os code.
  return IoError(kind, std::nullopt, std::move(text));
}

IoError IoError::last_os_error() {
  // Reads errno at the call, so it must come straight after the failing call, before anything else
  // can change errno.
  return IoError(std::error_code(errno, std::system_category()));
}

std::string IoError::message() const {
  if (os_code_) {
    // E.g. text "Address already in use" with code 98 gives "Address already in use (os error
    // 98)".
    return fmt::format("{} (os error {})", text_, *os_code_);
  }
  return text_;
}

std::string IoError::debug() const {
  if (os_code_) {
    // The doubled braces are fmt's escape for a literal brace; debug_quote adds the quotes and
    // escapes the text.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *os_code_, to_string(kind_),
                       debug_quote(text_));
  }
  // Also the form of codes from other categories, which keep no os code.
  return fmt::format("Custom {{ kind: {}, error: {} }}", to_string(kind_), debug_quote(text_));
}

}  // namespace quellmar
