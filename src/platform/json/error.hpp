// The error of the JSON reader: a reason, the reader's position, a kind, and
// on the request road the path of the value whose reading failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellmar::json {

enum class ErrorKind : std::uint8_t {
  Syntax,  // not well-formed JSON, ended early, nested too deeply, or a
           // structural rule of the records (a role object, a positional form
           // with too many elements)
  Data,    // well-formed JSON whose values do not fit the records
};

// One step of a path: a key, or a list position counted from 0.
using PathSegment = std::variant<std::string, std::size_t>;

class Error {
 public:
  Error(ErrorKind kind, std::string reason, std::size_t line, std::size_t column)
      : kind_(kind), reason_(std::move(reason)), line_(line), column_(column) {}

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  // The reason alone, without path or position ("missing field `model`").
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }
  // Lines count from 1; the column is the number of bytes of the line that
  // the reader had consumed.
  [[nodiscard]] std::size_t line() const noexcept { return line_; }
  [[nodiscard]] std::size_t column() const noexcept { return column_; }
  // Outermost segment first; empty when the failure concerns the outermost
  // record, or when no path was tracked.
  [[nodiscard]] const std::vector<PathSegment>& path() const noexcept { return path_; }
  void set_path(std::vector<PathSegment> path) { path_ = std::move(path); }

  // The path as written in messages: messages[2].role, tools[0].function.
  [[nodiscard]] std::string path_text() const;

  // The display text: "<path>: " when there is a path, then the reason, then
  // " at line L column C".
  [[nodiscard]] std::string message() const;

  // The debug form, as shown in an exit report:
  // Error("<path>: <reason>", line: L, column: C).
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
  std::vector<PathSegment> path_;
};

}  // namespace quellmar::json
