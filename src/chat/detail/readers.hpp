// The readers of the chat records, over the JSON reader's cursor.
//
// Each reads one value at the next token and returns false once the reader
// holds the error. Public entry points are the from_json functions of
// chat/types.hpp; these are the steps they are built of.
#pragma once

#include <optional>

#include "chat/types.hpp"
#include "platform/json/reader.hpp"

namespace quellmar::chat::detail {

// A role: its wire name as a string, or an object of one key (the name)
// whose value is null.
[[nodiscard]] bool read_role(json::Reader& reader, Role& out);

// A message by the record rules.
[[nodiscard]] bool read_message(json::Reader& reader, ChatMessage& out);

// A content or a tool choice: the whole value is read through with every
// check (its syntax errors are returned as they are), then the alternatives
// are tried on its bytes; when none fits, the error is the fixed untagged-enum
// text, placed where the enclosing record stops.
[[nodiscard]] bool read_content(json::Reader& reader, MessageContent& out);
[[nodiscard]] bool read_tool_choice(json::Reader& reader, ToolChoice& out);

// As read_content, except that null reads as the absent content: the failure
// that null would raise is held in |null_failure| for the message to raise
// unless it carries tool calls.
[[nodiscard]] bool read_content_or_null(json::Reader& reader, MessageContent& out,
                                        std::optional<json::Reader::HeldFailure>& null_failure);

[[nodiscard]] bool read_tool(json::Reader& reader, Tool& out);

}  // namespace quellmar::chat::detail
