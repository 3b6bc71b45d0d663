/*
 * Runs one blocking HTTP call through a libcurl easy handle and gathers the reply. perform
 * initialises libcurl once per process, then builds a handle whose header and write callbacks
 * share a Transfer that points at the call and the reply. After the transfer it reads the status
 * and the negotiated version. on_header keeps lowercased names with trimmed values, starting over
 * at each status line; on_body appends every piece and lets the call's on_chunk abort the
 * transfer. unique_ptr deleters free the handle and the header list on every path.
 */
#include "integration/curl_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace quellmar::integration {
namespace {

// curl_global_init must run once, before any handle is used, and is not thread-safe; call_once
// gives both guarantees across concurrent tests.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Header lines arrive with their CRLF, so only the end is stripped of CR and LF: " text/html\r\n"
// becomes "text/html".
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct Transfer {
  const HttpCall* call;
  HttpReply* reply;
};

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head; the blank line has no colon and is skipped. Returning the full size accepts the line,
// and any other value aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim reply): only the last one counts.
    transfer->reply->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->reply->headers.push_back(
        {lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  }
  return size * count;
}

// The piece is appended before on_chunk sees it, so reply.body also holds the piece after which
// the caller stopped.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  transfer->reply->body.append(chunk);
  if (transfer->call->on_chunk && !transfer->call->on_chunk(chunk)) {
    return 0;  // libcurl aborts the transfer and closes the connection
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string_view to_string(Protocol protocol) noexcept {
  return protocol == Protocol::Http1 ? "HTTP/1.1" : "HTTP/2";
}

// The first match in arrival order; stored names are lower case, so |name| must be too.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const Header& header : headers) {
    if (header.name == name) {
      return header.value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::header_names() const {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const Header& header : headers) {
    names.push_back(header.name);
  }
  return names;
}

HttpReply perform(const HttpCall& call) {
  init_curl_once();
  HttpReply reply;
  const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  CURL* curl = handle.get();
  Transfer transfer{&call, &reply};

  // An empty "Expect:" stops libcurl from sending Expect: 100-continue with POST bodies and
  // waiting on a reply before sending the body.
  curl_slist* raw_headers = curl_slist_append(nullptr, "Expect:");
  for (const std::string& header : call.headers) {
    raw_headers = curl_slist_append(raw_headers, header.c_str());
  }
  const std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would not fit a multithreaded test
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // A guard against a hung test, far beyond any healthy exchange.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  // Prior knowledge speaks h2c from the first byte, with no HTTP/1.1 Upgrade.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   call.protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                    : CURL_HTTP_VERSION_1_1);
  if (call.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    // The size is set first so that bodies holding NUL bytes are sent whole; libcurl does not copy
    // POSTFIELDS, and call.body lives until perform returns.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
  }
  // NOBODY turns the request into a HEAD; other methods are set only when they differ from
  // libcurl's own choice, POST with a body and GET without one: a PUT with a body sends "PUT" with
  // that body.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != (call.body ? "POST" : "GET")) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  const CURLcode result = curl_easy_perform(curl);
  reply.complete = result == CURLE_OK;
  if (!reply.complete) {
    reply.error = curl_easy_strerror(result);
  }
  // Read even after a failure: a reply cut mid-body still has a status, and it stays 0 when no
  // head arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // Any other version, or none, is 0.
  reply.http_version = version == CURL_HTTP_VERSION_2_0   ? 20
                       : version == CURL_HTTP_VERSION_1_1 ? 11
                                                          : 0;
  return reply;
}

}  // namespace quellmar::integration
