/*
 * Tests IoError, which wraps a std::error_code or a custom kind with text. System-category codes
 * map to an IoErrorKind, keep their OS number and show the system text followed by "(os error N)".
 * Custom errors show only their text, and codes from other categories map to Other with no OS
 * number.
 */
#include "errors/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace quellmar {
namespace {

TEST(IoError, OperatingSystemErrorShowsTextCodeAndKind) {
  const IoError error(std::error_code(EADDRINUSE, std::system_category()));
  EXPECT_EQ(error.kind(), IoErrorKind::AddrInUse);
  EXPECT_EQ(error.os_code(), EADDRINUSE);
  EXPECT_EQ(error.message(), "Address already in use (os error 98)");
  EXPECT_EQ(error.debug(),
            R"(Os { code: 98, kind: AddrInUse, message: "Address already in use" })");
}

TEST(IoError, KindsOfCommonErrorNumbers) {
  struct Case {
    int errno_value;
    IoErrorKind kind;
    std::string_view name;
  };
  // EACCES and EPERM share PermissionDenied; a number with no kind of its own, such as ENOEXEC,
  // falls to Uncategorized.
  const Case cases[] = {
      {ENOENT, IoErrorKind::NotFound, "NotFound"},
      {EACCES, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EPERM, IoErrorKind::PermissionDenied, "PermissionDenied"},
      {EISDIR, IoErrorKind::IsADirectory, "IsADirectory"},
      {ECONNREFUSED, IoErrorKind::ConnectionRefused, "ConnectionRefused"},
      {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable, "AddrNotAvailable"},
      {ETIMEDOUT, IoErrorKind::TimedOut, "TimedOut"},
      {ENOEXEC, IoErrorKind::Uncategorized, "Uncategorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(io_error_kind_of(c.errno_value), c.kind);
    EXPECT_EQ(to_string(c.kind), c.name);
  }
}

TEST(IoError, CustomErrorShowsItsTextOnly) {
  const IoError error =
      IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  EXPECT_EQ(error.os_code(), std::nullopt);
  EXPECT_EQ(error.message(), "stream did not contain valid UTF-8");
  EXPECT_EQ(error.debug(),
            R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");
}

// A non-system category keeps that category's own message and maps to Other, not Uncategorized.
TEST(IoError, CodeOfAnotherCategoryKeepsItsMessage) {
  const std::error_code code = std::make_error_code(std::io_errc::stream);
  const IoError error(code);
  EXPECT_EQ(error.kind(), IoErrorKind::Other);
  EXPECT_EQ(error.message(), code.message());
  EXPECT_EQ(error.os_code(), std::nullopt);
}

}  // namespace
}  // namespace quellmar
