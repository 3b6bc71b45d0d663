// The choice of a route, and the SOCKS handshake on a new connection.
#include "platform/http/client/detail/proxy_handshake.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client/detail/transport.hpp"
#include "platform/http/detail/ascii.hpp"

namespace quellmar::http::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Makes each awaited operation yield its error code alongside its result instead of throwing, so
// that ask can turn socket errors into SocksFailure values.
constexpr auto use_tuple = asio::as_tuple(asio::deferred);
// A SOCKS proxy without a port in its URL listens on this one.
constexpr std::uint16_t SOCKS_PORT = 1080;

struct ProxyScheme {
  std::string_view name;
  Route::Proxy proxy;
  SocksVersion socks;
};
// route_for looks a scheme up here by name, ignoring case; it copies the version column into every
// route, and Route reads that column only for a SOCKS proxy.
constexpr std::array<ProxyScheme, 6> PROXY_SCHEMES = {{
    {"http", Route::Proxy::Http, SocksVersion::Socks5},
    {"https", Route::Proxy::Https, SocksVersion::Socks5},
    {"socks4", Route::Proxy::Socks, SocksVersion::Socks4},
    {"socks4a", Route::Proxy::Socks, SocksVersion::Socks4a},
    {"socks5", Route::Proxy::Socks, SocksVersion::Socks5},
    {"socks5h", Route::Proxy::Socks, SocksVersion::Socks5h},
}};

// SOCKS4 and SOCKS4a share the name "SOCKS4" in error texts; all other versions are named
// "SOCKS5".
std::string_view socks_name(SocksVersion version) {
  return version == SocksVersion::Socks4 || version == SocksVersion::Socks4a ? "SOCKS4" : "SOCKS5";
}

// Writes |message| and reads the reply of |kind| that answers it, whole and
// alone.
asio::awaitable<std::expected<SocksReply, SocksFailure>> ask(asio::ip::tcp::socket& socket,
                                                             std::string_view name,
                                                             std::string_view message,
                                                             SocksReplyKind kind) {
  // A failed write carries the socket's error code, so that the caller can tell a timeout or
  // cancellation from other errors.
  auto [written, n] = co_await asio::async_write(socket, asio::buffer(message), use_tuple);
  if (written) {
    co_return std::unexpected(SocksFailure{ClientErrorKind::Connect,
                                           fmt::format("Failed sending {} request to proxy", name),
                                           written});
  }
  // One byte more than any reply, to see bytes that follow one.
  std::array<char, MAX_SOCKS_REPLY + 1> buffer{};
  std::size_t have = 0;
  // Reads until read_socks_reply reports a whole reply: an error means a malformed reply, and an
  // empty optional means more bytes are needed.
  for (;;) {
    auto [read, got] = co_await socket.async_read_some(
        asio::buffer(buffer.data() + have, buffer.size() - have), use_tuple);
    // End of stream before a whole reply is a Connect failure with no error code.
    if (read == asio::error::eof) {
      co_return std::unexpected(SocksFailure{
          ClientErrorKind::Connect,
          fmt::format("{} tunnel failed, the proxy closed the connection before its reply", name),
          {}});
    }
    if (read) {
      co_return std::unexpected(
          SocksFailure{ClientErrorKind::Connect,
                       fmt::format("Failed receiving {} reply from proxy", name), read});
    }
    have += got;
    // The accumulated bytes are parsed again from the start after each read.
    auto reply = read_socks_reply(kind, std::string_view(buffer.data(), have));
    if (!reply) {
      co_return std::unexpected(SocksFailure{
          ClientErrorKind::Protocol, fmt::format("invalid {} reply: {}", name, reply.error()), {}});
    }
    if (*reply) {
      // Because the buffer holds one byte more than the longest reply, any byte the proxy sent
      // after its reply shows up here as a size mismatch, and that is a Protocol failure.
      if ((*reply)->size != have) {
        co_return std::unexpected(
            SocksFailure{ClientErrorKind::Protocol,
                         fmt::format("invalid {} reply: bytes follow the reply", name),
                         {}});
      }
      co_return **reply;
    }
  }
}

}  // namespace

// Packs each group of up to three bytes into 24 bits and emits four 6-bit indices, with '=' for
// positions past the input. For "Ma", the group is 0x4D6100 and the output is "TWE=".
std::string base64(std::string_view bytes) {
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves exactly four characters per started group of three bytes.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // A group of n input bytes carries data in its first n + 1 characters; the rest are padding.
      out += j <= n ? ALPHABET[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

std::expected<Route, std::string> route_for(const UrlParts& target, const ProxySettings& proxies) {
  // Only the exact scheme "https" selects the https proxy; every other scheme uses the http one.
  const std::string& proxy = target.scheme == "https" ? proxies.https : proxies.http;
  // With no proxy set, or with NO_PROXY covering the target host, the route is the default Direct
  // one.
  if (proxy.empty() || no_proxy_covers(proxies.no_proxy, target.host)) {
    return Route{};
  }
  // A proxy without a scheme is an http one. The URL parser knows only http
  // and https: the rest of a SOCKS URL is read as an http one's.
  const std::size_t scheme_end = proxy.find("://");
  const std::string_view scheme =
      scheme_end == std::string::npos ? "http" : std::string_view(proxy).substr(0, scheme_end);
  const auto known = std::ranges::find_if(PROXY_SCHEMES, [&](const ProxyScheme& s) {
    return equals_ignoring_ascii_case(s.name, scheme);
  });
  if (known == PROXY_SCHEMES.end()) {
    return std::unexpected(fmt::format("Unsupported proxy scheme \"{}\"", scheme));
  }
  const std::string url =
      known->proxy == Route::Proxy::Https
          ? "https://" + proxy.substr(scheme_end + 3)
          : "http://" + (scheme_end == std::string::npos ? proxy : proxy.substr(scheme_end + 3));
  auto parsed = parse_target(url);
  if (!parsed) {
    return std::unexpected(fmt::format("Unsupported proxy URL: {}", parsed.error()));
  }
  const bool socks = known->proxy == Route::Proxy::Socks;
  // A SOCKS proxy always tunnels. An http or https proxy tunnels only for an https target and
  // otherwise takes the request in absolute form. A SOCKS URL without a port gets 1080 in place of
  // the parser's default of 80.
  Route route{
      .kind = socks || target.scheme == "https" ? Route::Kind::Tunnel : Route::Kind::Forward,
      .proxy = known->proxy,
      .socks = known->socks,
      .host = parsed->host,
      .port = socks && !parsed->port_given ? SOCKS_PORT : parsed->port,
      .authorization = {},
      .credentials = std::nullopt,
  };
  // SOCKS keeps the decoded user and password for its handshake, while an http or https proxy gets
  // a Basic header built from the decoded "user:password".
  if (parsed->has_credentials) {
    std::optional<UserInfo> credentials = url_credentials(url);
    if (!credentials) {
      return std::unexpected(std::string("Unsupported proxy URL: unreadable user information"));
    }
    if (socks) {
      route.credentials = std::move(credentials);
    } else {
      route.authorization = "Basic " + base64(*url_user_info(url));
    }
  }
  return route;
}

// Without an address, the proxy is sent the name to resolve. An IPv4 address fills the first four
// bytes of the zero-initialised array and sets ipv4; an IPv6 address fills all sixteen.
SocksDestination socks_destination(const std::optional<asio::ip::address>& address,
                                   std::string_view name, std::uint16_t port) {
  SocksDestination destination{.address = std::nullopt, .ipv4 = false, .name = {}, .port = port};
  if (!address) {
    destination.name = name;
  } else if (address->is_v4()) {
    destination.address.emplace();
    const auto bytes = address->to_v4().to_bytes();
    std::ranges::copy(bytes, destination.address->begin());
    destination.ipv4 = true;
  } else {
    destination.address = address->to_v6().to_bytes();
  }
  return destination;
}

// SOCKS4 and SOCKS4a send one connect message, with the user id or an empty one, and read one
// reply. SOCKS5 sends a greeting, then a password exchange if the proxy picks that method, then
// the connect request.
asio::awaitable<std::optional<SocksFailure>> socks_handshake(asio::ip::tcp::socket& socket,
                                                             const Route& route,
                                                             SocksDestination destination) {
  const std::string_view name = socks_name(route.socks);
  // socks_refusal decides whether a reply is a refusal; |offered| tells it whether the password
  // method was offered in the greeting.
  const auto refused = [&](SocksReplyKind kind, SocksReply reply,
                           bool offered) -> std::optional<SocksFailure> {
    if (std::optional<std::string> why = socks_refusal(kind, reply, offered)) {
      return SocksFailure{
          ClientErrorKind::Connect, fmt::format("{} tunnel failed, {}", name, *why), {}};
    }
    return std::nullopt;
  };
  const auto unaskable = [&](std::string why) {
    return SocksFailure{
        ClientErrorKind::Connect, fmt::format("{} tunnel failed, {}", name, why), {}};
  };

  if (route.socks == SocksVersion::Socks4 || route.socks == SocksVersion::Socks4a) {
    auto request = socks4_connect(destination, route.credentials ? route.credentials->user : "");
    if (!request) {
      co_return unaskable(std::move(request).error());
    }
    auto reply = co_await ask(socket, name, *request, SocksReplyKind::Connect4);
    if (!reply) {
      co_return std::move(reply).error();
    }
    co_return refused(SocksReplyKind::Connect4, *reply, false);
  }

  // Both the login and the connect request are built before any I/O, so a name or password that
  // cannot be encoded fails without writing to the socket.
  const bool password = route.credentials.has_value();
  std::optional<std::string> login;
  if (password) {
    auto made =
        socks5_password_request(route.credentials->user, route.credentials->password.value_or(""));
    if (!made) {
      co_return unaskable(std::move(made).error());
    }
    login = std::move(*made);
  }
  auto connect = socks5_connect(destination);
  if (!connect) {
    co_return unaskable(std::move(connect).error());
  }
  auto method = co_await ask(socket, name, socks5_greeting(password), SocksReplyKind::Method);
  if (!method) {
    co_return std::move(method).error();
  }
  if (auto failed = refused(SocksReplyKind::Method, *method, password)) {
    co_return failed;
  }
  // The password exchange runs only when the proxy chose that method; otherwise the connect
  // request follows the greeting directly.
  if (method->code == SOCKS5_PASSWORD) {
    auto checked = co_await ask(socket, name, *login, SocksReplyKind::Password);
    if (!checked) {
      co_return std::move(checked).error();
    }
    if (auto failed = refused(SocksReplyKind::Password, *checked, password)) {
      co_return failed;
    }
  }
  auto reply = co_await ask(socket, name, *connect, SocksReplyKind::Connect5);
  if (!reply) {
    co_return std::move(reply).error();
  }
  co_return refused(SocksReplyKind::Connect5, *reply, password);
}

}  // namespace quellmar::http::detail
