// The chat route's handler: it reads the client's credential, counts and logs
// each accepted request, and awaits the road that the dispatch step
// (dispatch.hpp) chooses for it; an error of any road becomes its HTTP error
// response here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat/types.hpp"
#include "platform/http/server/message.hpp"
#include "server/state.hpp"

namespace quellmar::server {

// Answers one accepted request; never fails: an error of either road becomes
// its HTTP error response.
[[nodiscard]] asio::awaitable<http::Response> handle_chat_completions(
    std::shared_ptr<const AppState> state, http::Headers headers,
    chat::ChatCompletionRequest request);

// The client's credential: the value of the first "authorization" header (any
// letter case) when every byte of it is a TAB or visible ASCII or a space; a
// value holding any other byte counts as no header. An empty value is an
// empty credential.
[[nodiscard]] std::optional<std::string> extract_authorization(const http::Headers& headers);

}  // namespace quellmar::server
