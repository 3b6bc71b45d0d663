#include "platform/http/server/curl_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace quellmar::http::testing {
namespace {

// Generous enough never to cut a working exchange short; it only turns a
// server that hangs into a failed request instead of a hung test.
constexpr long HANG_GUARD_SECONDS = 30;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string lowercase(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// curl_easy_init would do it on first use, but not safely while other threads
// start transfers.
CURL* new_easy_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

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

// The state of one transfer, reached from curl's callbacks.
struct Transfer {
  const CurlRequest* request = nullptr;
  CurlReply reply;
  curl_slist* header_list = nullptr;
  std::string_view upload;

  ~Transfer() { curl_slist_free_all(header_list); }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      transfer.reply.headers.clear();  // a new response head, e.g. after "100 Continue"
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer.reply.headers.emplace_back(lowercase(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::string_view piece(data, size * count);
    transfer.reply.body.append(piece);
    if (transfer.request->on_body && !transfer.request->on_body(piece)) {
      return 0;  // abort
    }
    return piece.size();
  }

  static int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/,
                         curl_off_t /*ultotal*/, curl_off_t /*ulnow*/) {
    const auto& transfer = *static_cast<Transfer*>(user);
    return transfer.request->leave_when() ? 1 : 0;  // nonzero aborts
  }

  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t n = std::min(size * count, transfer.upload.size());
    std::memcpy(buffer, transfer.upload.data(), n);
    transfer.upload.remove_prefix(n);
    return n;
  }

  void prepare(CURL* easy, Protocol protocol, std::uint16_t port, const CurlRequest& r) {
    request = &r;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + r.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, HANG_GUARD_SECONDS);
    if (protocol == Protocol::Http2) {
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
      // libcurl 7.88 fails a request that reuses a prior-knowledge connection
      // ("Error in the HTTP2 framing layer", fixed in 8.0): one connection per
      // request. H2Client covers several streams on one connection.
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (r.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    if (r.leave_when) {
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    }
    if (r.body) {
      if (r.chunked_upload) {
        upload = *r.body;
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, this);
        header_list = curl_slist_append(header_list, "Transfer-Encoding: chunked");
      } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(r.body->size()));
      }
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    for (const auto& line : r.headers) {
      header_list = curl_slist_append(header_list, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);
  }

  void finish(CURL* easy, CURLcode code) {
    reply.code = code;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &reply.http_version);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &reply.new_connections);
  }
};

}  // namespace

std::string to_string(Protocol protocol) {
  return protocol == Protocol::Http2 ? "HTTP/2" : "HTTP/1.1";
}

std::optional<std::string> CurlReply::header(std::string_view name) const {
  const auto it = std::ranges::find_if(
      headers, [name](const auto& field) { return equals_ignoring_case(field.first, name); });
  if (it == headers.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> CurlReply::header_names() const {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    names.push_back(name);
  }
  return names;
}

CurlClient::CurlClient(Protocol protocol, std::uint16_t port)
    : easy_(new_easy_handle()), protocol_(protocol), port_(port) {
  if (easy_ == nullptr) {
    throw std::runtime_error("curl_easy_init failed");
  }
}

CurlClient::~CurlClient() {
  curl_easy_cleanup(easy_);
}

CurlReply CurlClient::perform(const CurlRequest& request) {
  // Resetting the options keeps the handle's open connections.
  curl_easy_reset(easy_);
  Transfer transfer;
  transfer.prepare(easy_, protocol_, port_, request);
  transfer.finish(easy_, curl_easy_perform(easy_));
  return std::move(transfer.reply);
}

std::vector<CurlReply> perform_concurrently(Protocol protocol, std::uint16_t port,
                                            const std::vector<CurlRequest>& requests) {
  CURLM* multi = curl_multi_init();
  std::vector<Transfer> transfers(requests.size());
  std::vector<CURL*> handles;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    CURL* easy = new_easy_handle();
    transfers[i].prepare(easy, protocol, port, requests[i]);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfers[i]);
    curl_multi_add_handle(multi, easy);
    handles.push_back(easy);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    int messages = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &messages)) {
      if (message->msg == CURLMSG_DONE) {
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        transfer->finish(message->easy_handle, message->data.result);
      }
    }
    if (running > 0) {
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  } while (running > 0);
  for (CURL* easy : handles) {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
  }
  curl_multi_cleanup(multi);

  std::vector<CurlReply> replies;
  for (auto& transfer : transfers) {
    replies.push_back(std::move(transfer.reply));
  }
  return replies;
}

}  // namespace quellmar::http::testing
