// URL parsing and reference resolution (RFC 3986 3 and 5.2).
#include "platform/http/client/detail/uri.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include <boost/asio/ip/address_v6.hpp>

#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// A registered name's bytes: letters, digits and "-._~". Anything else in a
// host (a percent sign, a sub-delimiter, a byte above 0x7f) is refused
// rather than guessed at.
bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// A byte no URL holds as it is: a control byte, a blank or DEL.
bool is_junk(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

// The length of the scheme at the front of |text| including its ':', or 0.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
    return 0;
  }
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

// RFC 3986 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  // Each pass removes a leading "./" or "../", turns a "/./" into "/", or moves one segment to
  // |out|. A "/.." also drops the last segment already in |out|. For example, "/a/b/../c/./d"
  // gives "/a", "/a/b", then "/a", "/a/c" and "/a/c/d".
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // The bare "/.." becomes "/", so that a following segment still gets its slash. Popping on
      // an empty |out| leaves it empty, so "/../x" gives "/x".
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const std::size_t last = out.rfind('/');
      out.resize(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search starts at 1 so that a leading '/' stays with its segment. This copies "/b" out
      // of "/b/c" and leaves "/c".
      const std::size_t next = path.find('/', 1);
      const std::size_t end = next == std::string_view::npos ? path.size() : next;
      out += path.substr(0, end);
      path.remove_prefix(end);
    }
  }
  return out;
}

// Splits the path, query and fragment after an authority, or of a reference.
void split_rest(std::string_view rest, std::string& path, std::optional<std::string>& query,
                std::optional<std::string>& fragment) {
  // The fragment is cut first, so a '?' after the '#' stays in the fragment. When there is no '?'
  // or '#', the query or fragment is left as it was passed in.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  path = std::string(rest);
}

// Fills the user, password, host and port of |uri| from the text between "//" and the first "/?#".
// It returns the error text and leaves |uri| partly set on the first fault.
std::expected<void, std::string> parse_authority(std::string_view authority, Uri& uri) {
  // The last '@' ends the user information: a password may hold an '@'.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    // Only the first ':' splits the user from the password, so "u:p:q" gives the password "p:q".
    const std::size_t colon = info.find(':');
    uri.user = std::string(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      uri.password = std::string(info.substr(colon + 1));
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(std::string("invalid URL: a bracketed host without its end"));
    }
    boost::system::error_code error;
    const auto address =
        boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), error);
    // An address with a zone such as "fe80::1%eth0" is refused, as is anything make_address_v6
    // cannot read.
    if (error || address.scope_id() != 0) {
      return std::unexpected(std::string("invalid URL: a bracketed host that is no IPv6 address"));
    }
    // The address is rewritten in the form to_string prints and kept in its brackets, so that
    // Uri::text can put it back as it is.
    uri.host = "[" + address.to_string() + "]";
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority[0] != ':') {
      return std::unexpected(std::string("invalid URL: bytes after the IPv6 address"));
    }
    // After ']' only nothing or ":port" may follow. A lone ':' sets has_port with an empty port.
    has_port = !authority.empty();
    port = has_port ? authority.substr(1) : std::string_view();
  } else {
    const std::size_t colon = authority.find(':');
    has_port = colon != std::string_view::npos;
    port = has_port ? authority.substr(colon + 1) : std::string_view();
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) {
      return std::unexpected(std::string("invalid URL: no host"));
    }
    if (!std::ranges::all_of(host, is_host_char)) {
      return std::unexpected(std::string("invalid URL: a host with bytes no host name holds"));
    }
    uri.host = std::string(host);
    // A host of numbers is an IPv4 address in any of the forms inet_aton
    // reads ("127.1", "0x7f.0.0.1"), written out in full.
    if (in_addr address{}; ::inet_aton(uri.host.c_str(), &address) != 0) {
      char text[INET_ADDRSTRLEN] = {};
      uri.host = ::inet_ntop(AF_INET, &address, text, sizeof text);
    }
  }
  // An empty port, as in "host:" or "[::1]:", leaves uri.port unset rather than failing.
  if (has_port && !port.empty()) {
    // The size and digit checks come first, so stoul only ever sees one to five digits and cannot
    // throw. For example, "65536" passes them and then fails the range test.
    if (port.size() > 5 ||
        !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
      return std::unexpected(std::string("invalid URL: bad port"));
    }
    uri.port = std::string(port);
  }
  return {};
}

// Lower-case hex, as the upstreams were first sent it.
std::string hex_escaped(unsigned char byte) {
  return fmt::format("%{:02x}", byte);
}

}  // namespace

std::string Uri::text() const {
  std::string out = scheme + "://";
  if (user) {
    out += *user;
    if (password) {
      out += ':';
      out += *password;
    }
    out += '@';
  }
  out += host;
  if (port) {
    out += ':';
    out += *port;
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::expected<Uri, std::string> parse_uri(std::string_view url) {
  if (url.empty()) {
    return std::unexpected(std::string("invalid URL: empty"));
  }
  if (std::ranges::any_of(url, is_junk)) {
    return std::unexpected(std::string("invalid URL: a blank or a control byte"));
  }
  const std::size_t scheme = scheme_length(url);
  // Only URLs with an authority are accepted, so "mailto:x" and "http:/x" fail here.
  if (scheme == 0 || url.substr(scheme, 2) != "//") {
    return std::unexpected(std::string("invalid URL: no scheme and authority"));
  }
  Uri uri;
  uri.scheme = std::string(url.substr(0, scheme - 1));
  // Only the scheme is lower-cased. The host keeps its case.
  std::ranges::transform(uri.scheme, uri.scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  std::string_view rest = url.substr(scheme + 2);
  // find_first_of gives npos when there is no path, query or fragment, so the minimum makes the
  // whole rest the authority.
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  if (auto parsed = parse_authority(rest.substr(0, authority_end), uri); !parsed) {
    return std::unexpected(std::move(parsed).error());
  }
  split_rest(rest.substr(authority_end), uri.path, uri.query, uri.fragment);
  uri.path = remove_dot_segments(uri.path);
  if (uri.path.empty()) {
    uri.path = "/";
  }
  return uri;
}

// Resolves a redirect's Location against the URL it was sent to. Absolute and network-path
// references go through parse_uri with its checks, and the rest inherit the base authority.
std::expected<Uri, std::string> resolve_reference(const Uri& base, std::string_view reference) {
  std::string encoded;
  encoded.reserve(reference.size());
  for (const char c : reference) {
    const auto byte = static_cast<unsigned char>(c);
    // Spaces and bytes from 0x80 up are escaped before the control-byte test, so a Location with a
    // space or raw UTF-8 still resolves. For example, "a b" becomes "a%20b".
    if (byte == ' ' || byte >= 0x80) {
      encoded += hex_escaped(byte);
    } else if (is_junk(c)) {
      return std::unexpected(std::string("invalid redirect URL: a control byte"));
    } else {
      encoded += c;
    }
  }
  const std::string_view ref = encoded;
  if (scheme_length(ref) != 0) {
    auto absolute = parse_uri(ref);
    if (!absolute) {
      // substr(13) drops parse_uri's "invalid URL: " prefix so the text names a redirect instead.
      return std::unexpected("invalid redirect URL: " + absolute.error().substr(13));
    }
    return absolute;
  }
  Uri target;
  target.scheme = base.scheme;
  if (ref.starts_with("//")) {
    // A reference such as "//other/x" keeps only the base scheme and replaces the authority, path
    // and query.
    auto absolute = parse_uri(base.scheme + ":" + std::string(ref));
    if (!absolute) {
      return std::unexpected("invalid redirect URL: " + absolute.error().substr(13));
    }
    return absolute;
  }
  target.user = base.user;
  target.password = base.password;
  target.host = base.host;
  target.port = base.port;
  std::string path;
  split_rest(ref, path, target.query, target.fragment);
  // An empty path keeps the base path. The base query is kept only when the reference has none, so
  // "?q" replaces the query while "#f" keeps it. The base fragment is never kept.
  if (path.empty()) {
    target.path = base.path;
    if (!target.query) {
      target.query = base.query;
    }
  } else if (path.starts_with('/')) {
    target.path = remove_dot_segments(path);
  } else {
    // The reference replaces the base's last segment: with the base path "/a/b", the reference "c"
    // gives "/a/c" and "../c" gives "/c".
    const std::size_t slash = base.path.rfind('/');
    target.path = remove_dot_segments(base.path.substr(0, slash + 1) + path);
  }
  if (target.path.empty()) {
    target.path = "/";
  }
  return target;
}

// Decodes each "%" followed by two hex digits into one byte. Any other '%' is copied as it is, so
// "%zz" stays unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace quellmar::http::detail
