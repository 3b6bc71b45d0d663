// The forwarding road of the chat route and the upstream exchange under it:
// the request POSTed to `server.upstream-url`, and the upstream's reply relayed
// whole. The streaming relay (stream_relay.hpp) sends the same way and relays
// an upstream's error reply whole too.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "errors/app_error.hpp"
#include "platform/http/client/client.hpp"
#include "platform/http/server/message.hpp"
#include "server/state.hpp"

namespace quellmar::server {

// Appended to `server.upstream-url` as it is written.
inline constexpr std::string_view UPSTREAM_CHAT_PATH = "/v1/chat/completions";

// The most of an upstream reply that is read whole (a forwarded reply, or an
// error reply of the streaming road). A chat completion is kilobytes; this
// leaves room for any real one while a runaway upstream cannot fill memory.
inline constexpr std::size_t MAX_UPSTREAM_REPLY = 32 * 1024 * 1024;

// The longest upstream header value that is relayed: longer lines than this
// are refused by some clients' parsers (8 KiB is a common line limit).
inline constexpr std::size_t MAX_RELAYED_HEADER_VALUE = 8 * 1024;

// Whether an upstream header value may be relayed to the client: at most
// MAX_RELAYED_HEADER_VALUE bytes, without a control byte other than HTAB
// (CR and LF would end the field and start another, NUL ends it for some
// clients, the rest act on terminals and loggers).
[[nodiscard]] bool is_relayable_header_value(std::string_view value) noexcept;

// `server.upstream-url` followed directly by UPSTREAM_CHAT_PATH; no slash is
// added or merged.
[[nodiscard]] std::string upstream_chat_url(const AppState& state);

// POSTs |request| as JSON to upstream_chat_url, with "authorization" set to
// |credential| when there is one, and gives the upstream's response once its
// head has arrived (body unread), whatever its status. Errors:
// AppError::Upstream "Failed to call upstream: {client's description}".
[[nodiscard]] asio::awaitable<std::expected<http::ClientResponse, AppError>> send_upstream(
    const AppState& state, const chat::ChatCompletionRequest& request,
    const std::optional<std::string>& credential);

// The upstream's status and whole body, as "application/json" whatever it
// claimed to be; with |pass_request_id|, its first "x-request-id" as
// "x-quellmar-request-id" when is_relayable_header_value (else the reply goes
// without it). The body is read up to MAX_UPSTREAM_REPLY bytes. Errors:
// AppError::Upstream "Failed to read upstream response: {client's
// description}".
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> relay_upstream_response(
    http::ClientResponse upstream, bool pass_request_id);

// send_upstream, then relay_upstream_response. The arguments are read until
// the upstream's head has arrived, so they must outlive that wait (the
// caller's frame holds them). Errors: those of the two steps.
[[nodiscard]] asio::awaitable<std::expected<http::Response, AppError>> forward_upstream(
    const AppState& state, const chat::ChatCompletionRequest& request,
    const std::optional<std::string>& credential, bool pass_request_id);

}  // namespace quellmar::server
