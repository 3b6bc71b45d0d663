// URL text as the client's error messages show it.
#pragma once

#include <string>
#include <string_view>

namespace quellmar::http::detail {

// |url| without the user name and password of its authority
// ("http://user:secret@host/x" becomes "http://host/x"), so that an error text
// never carries a credential. Text that is not a URL is returned unchanged.
[[nodiscard]] std::string redact_url(std::string_view url);

}  // namespace quellmar::http::detail
