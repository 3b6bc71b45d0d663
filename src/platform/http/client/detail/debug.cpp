// libcurl's debug callback, reduced to its informational text.
#include "platform/http/client/detail/debug.hpp"

#include <cstddef>

namespace quellmar::http::detail {
namespace {

int on_debug(CURL* /*easy*/, curl_infotype type, char* data, std::size_t size, void* user) {
  // Only libcurl's own words: never the headers or bodies it sends and
  // receives, where the credential is.
  if (type == CURLINFO_TEXT) {
    for_each_debug_line(std::string_view(data, size), *static_cast<const DebugSink*>(user));
  }
  return 0;
}

}  // namespace

void set_debug_sink(CURL* easy, const DebugSink& sink) {
  if (!sink) {
    return;
  }
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_debug);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

void for_each_debug_line(std::string_view text, const DebugSink& sink) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty()) {
      sink(line);
    }
  }
}

}  // namespace quellmar::http::detail
