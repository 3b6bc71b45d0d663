// Names and debug form of the client's errors.
#include "platform/http/client/error.hpp"

#include <array>

#include "platform/text/debug_quote.hpp"

namespace quellmar::http {
namespace {

// Indexed by ClientErrorKind, in declaration order.
constexpr std::array<std::string_view, 12> KIND_NAMES = {
    "Builder",          "InvalidRequest", "Resolve",  "Connect",   "Tls",      "Timeout",
    "TooManyRedirects", "Connection",     "Protocol", "Cancelled", "TooLarge", "Other",
};
static_assert(KIND_NAMES.size() == static_cast<std::size_t>(ClientErrorKind::Other) + 1);

}  // namespace

std::string_view to_string(ClientErrorKind kind) noexcept {
  return KIND_NAMES[static_cast<std::size_t>(kind)];
}

std::string ClientError::debug() const {
  std::string out(to_string(kind_));
  out += '(';
  append_debug_quote(out, message_);
  out += ')';
  return out;
}

}  // namespace quellmar::http
