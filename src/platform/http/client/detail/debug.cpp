// libcurl's debug callback, reduced to its informational text.
#include "platform/http/client/detail/debug.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

namespace quellmar::http::detail {
namespace {

// |line| with the "user:password@" of each URL in it left out. A URL's
// authority ends where its path, query or fragment begins, or at a blank or
// quote of the text around it.
std::string without_user_info(std::string_view line) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t scheme_end = line.find("://"); scheme_end != std::string_view::npos;
       scheme_end = line.find("://", from)) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end =
        std::min(line.find_first_of("/?# '\"", authority), line.size());
    // The last '@' ends the user information: a password may hold an '@'.
    const std::size_t at = line.substr(authority, authority_end - authority).rfind('@');
    out += line.substr(from, authority - from);
    from = at == std::string_view::npos ? authority : authority + at + 1;
  }
  out += line.substr(from);
  return out;
}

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
    if (line.empty()) {
      continue;
    }
    if (line.find("://") == std::string_view::npos) {
      sink(line);
    } else {
      sink(without_user_info(line));
    }
  }
}

}  // namespace quellmar::http::detail
