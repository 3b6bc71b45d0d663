// Decoding of a response body to UTF-8 by the charset of its content type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellmar::http::detail {

// The value of the first "charset" parameter of a content-type value
// (parameter names compared without regard to case, a quoted value unquoted),
// or nothing when there is none.
[[nodiscard]] std::optional<std::string> charset_parameter(std::string_view content_type);

// |bytes| as UTF-8, decoded by |charset|: a byte-order mark at the start
// (UTF-8, UTF-16LE, UTF-16BE) takes precedence and is dropped; without one,
// the named charset is used, and UTF-8 when it is absent or unknown. Bytes
// that are malformed or unmapped in the charset become U+FFFD.
[[nodiscard]] std::string decode_text(std::string_view bytes,
                                      std::optional<std::string_view> charset);

}  // namespace quellmar::http::detail
