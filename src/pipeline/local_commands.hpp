// Shell commands suggested for a request answered on this machine. They are
// only suggested: nothing here starts a process.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "chat/types.hpp"
#include "config/config.hpp"
#include "pipeline/intent.hpp"

namespace quellmar::pipeline {

struct LocalCommand {
  std::string command{};  // the program name
  std::vector<std::string> args{};

  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

// The suggestions for a request: none when tool execution is disabled or the
// request is neither SHELL (at any confidence) nor SIMPLE_CODE above 0.8;
// otherwise match_local_commands of |messages|.
[[nodiscard]] std::vector<LocalCommand> suggest_local_commands(
    const config::ToolExecutionConfig& tools, const IntentResult& classification,
    std::span<const chat::ChatMessage> messages);

// Suggestions picked by keywords of the last user message: at most one
// directory listing ("src" before "test"), then at most one file count.
[[nodiscard]] std::vector<LocalCommand> match_local_commands(
    std::span<const chat::ChatMessage> messages);

}  // namespace quellmar::pipeline
