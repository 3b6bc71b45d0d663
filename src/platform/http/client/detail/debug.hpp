// Inside the HTTP client: libcurl's informational text handed to the client's
// debug sink. Not part of the module's interface.
#pragma once

#include <string_view>

#include <curl/curl.h>

#include "platform/http/client/client.hpp"

namespace quellmar::http::detail {

// With a |sink|, makes |easy| verbose and hands each line of libcurl's
// informational text (CURLINFO_TEXT) to it. Header and data lines, which carry
// credentials and bodies, never reach it. Without one, |easy| stays quiet and
// libcurl does not build the text at all. |sink| must outlive the transfer.
void set_debug_sink(CURL* easy, const DebugSink& sink);

// Hands each line of |text| to |sink|, without its line ending and without the
// user information of any URL in it (libcurl names the URL it is redirected
// to); empty lines are left out.
void for_each_debug_line(std::string_view text, const DebugSink& sink);

}  // namespace quellmar::http::detail
