// The debug form of text: a text between double quotes with backslash
// escapes, as error debug forms and quoted paths show it.
#pragma once

#include <string>
#include <string_view>

namespace quellmar {

// |text| between double quotes: a backslash is written as two backslashes, a
// double quote as \", tab, carriage return, line feed and NUL as \t, \r, \n and
// \0, and any other non-printable character as \u{hex} (lower-case hex
// digits). A byte that is not part of valid UTF-8 is written as \xHH.
[[nodiscard]] std::string debug_quote(std::string_view text);

// Appends the debug form of |text| to |out|.
void append_debug_quote(std::string& out, std::string_view text);

}  // namespace quellmar
