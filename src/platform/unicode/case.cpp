// Case conversion through ICU's UTF-8 case mapper with the root locale.
#include "platform/unicode/case.hpp"

#include <memory>

#include <unicode/ucasemap.h>

namespace quellmar::unicode {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};
using CaseMapPtr = std::unique_ptr<UCaseMap, CaseMapCloser>;

// One mapper per thread: a UCaseMap is not safe for concurrent use.
const UCaseMap* root_case_map() {
  thread_local const CaseMapPtr map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: the default conversions, no tailoring.
    return CaseMapPtr(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  }();
  return map.get();
}

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string convert(std::string_view text, Mapper mapper) {
  if (text.empty()) {
    return {};
  }
  // Most texts keep their length; a longer result is retried at its size.
  std::string result(text.size(), '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        mapper(root_case_map(), result.data(), static_cast<int32_t>(result.size()), text.data(),
               static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) {
      // Only memory exhaustion or a text beyond 2 GiB gets here.
      return std::string(text);
    }
    result.resize(static_cast<std::size_t>(length));
    return result;
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  return convert(text, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view text) {
  return convert(text, ucasemap_utf8ToUpper);
}

}  // namespace quellmar::unicode
