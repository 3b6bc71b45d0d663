// An operating-system I/O error, or one of our own making with a kind and a
// text: the error that reading the configuration file, binding and serving
// report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quellmar {

// What an I/O error is about, independent of the operating system's code.
enum class IoErrorKind : std::uint8_t {
  NotFound,             // a file or entity does not exist
  PermissionDenied,     // not allowed
  ConnectionRefused,    // the peer refused the connection
  ConnectionReset,      // the peer reset the connection
  HostUnreachable,      // no route to the host
  NetworkUnreachable,   // no route to the network
  ConnectionAborted,    // the connection was aborted on our side
  NotConnected,         // the socket is not connected
  AddrInUse,            // the local address is taken
  AddrNotAvailable,     // the local address does not exist here
  NetworkDown,          // the network is down
  BrokenPipe,           // the other end was closed while writing
  AlreadyExists,        // the entity already exists
  WouldBlock,           // the operation would block
  NotADirectory,        // a path component is not a directory
  IsADirectory,         // a directory where a file was expected
  DirectoryNotEmpty,    // the directory is not empty
  ReadOnlyFilesystem,   // the file system is read-only
  InvalidInput,         // an argument was invalid
  InvalidData,          // the data read is not valid for the operation (e.g. not UTF-8)
  TimedOut,             // the operation timed out
  StorageFull,          // no space left on the device
  NotSeekable,          // the file cannot be positioned
  FileTooLarge,         // the file is too large
  ResourceBusy,         // the resource is busy
  Deadlock,             // the operation would deadlock
  CrossesDevices,       // a link or rename across devices
  TooManyLinks,         // too many links
  InvalidFilename,      // the file name is too long or invalid
  ArgumentListTooLong,  // the argument list is too long
  Interrupted,          // interrupted by a signal
  Unsupported,          // not supported here
  UnexpectedEof,        // the data ended early
  OutOfMemory,          // memory ran out
  Other,                // an error of our own making that fits no other kind
  Uncategorized,        // an operating-system error that fits no other kind
};

// The kind's name as the debug form shows it ("AddrInUse").
[[nodiscard]] std::string_view to_string(IoErrorKind kind) noexcept;

// The kind of the POSIX error number |errno_value|.
[[nodiscard]] IoErrorKind io_error_kind_of(int errno_value) noexcept;

class IoError {
 public:
  // An operating-system error; codes of the system and generic categories are
  // errno values. A code of another category is kept as its message, kind Other.
  explicit IoError(std::error_code code);

  // An error of our own making.
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string text);

  // The error of the current errno.
  [[nodiscard]] static IoError last_os_error();

  [[nodiscard]] IoErrorKind kind() const noexcept { return kind_; }
  // The errno value, for an operating-system error.
  [[nodiscard]] std::optional<int> os_code() const noexcept { return os_code_; }

  // The display text: "Address already in use (os error 98)", or the custom text.
  [[nodiscard]] std::string message() const;
  // The debug form: Os { code: 98, kind: AddrInUse, message: "Address already in use" },
  // or Custom { kind: InvalidData, error: "..." }.
  [[nodiscard]] std::string debug() const;

 private:
  IoError(IoErrorKind kind, std::optional<int> os_code, std::string text)
      : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

  IoErrorKind kind_;
  std::optional<int> os_code_;
  // The operating system's description, or the custom text.
  std::string text_;
};

}  // namespace quellmar
