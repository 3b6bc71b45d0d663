// The keyword groups of the keyword classifier. Every keyword is lower case
// ASCII (tests run on the lower-cased message) and a blank at its end belongs
// to it: "ls " needs the blank.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "pipeline/intent.hpp"

namespace quellmar::pipeline {

inline constexpr std::array<std::string_view, 15> SHELL_KEYWORDS = {
    "list the",   "show files", "ls ",  "dir ",     "find ", "grep ",   "count files", "how many",
    "search for", "look for",   "run ", "execute ", "build", "compile", "test",
};

inline constexpr std::array<std::string_view, 6> META_KEYWORDS = {
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
};

inline constexpr std::array<std::string_view, 11> SIMPLE_CODE_KEYWORDS = {
    "fix ",      "error in", "syntax",    "regex",   "how do i ", "what is the ",
    "what does", "help me ", "one-liner", "shorten", "simplify",
};

inline constexpr std::array<std::string_view, 9> DEBUG_KEYWORDS = {
    "error",     "exception",   "stack trace", "crash", "bug",
    "failed to", "not working", "why is it",   "debug",
};

inline constexpr std::array<std::string_view, 8> VISION_KEYWORDS = {
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the",
};

inline constexpr std::array<std::string_view, 8> REVIEW_KEYWORDS = {
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate",
};

inline constexpr std::array<std::string_view, 9> ARCHITECTURE_KEYWORDS = {
    "design",  "refactor",    "architecture", "improve", "restructure",
    "pattern", "new feature", "implement",    "plan ",
};

inline constexpr std::array<std::string_view, 8> EXPLORATION_KEYWORDS = {
    "how does", "how does this work", "where is",    "find where", "understand",
    "explain",  "document",           "show me the",
};

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

// Tried in this order and the first keyword found decides, so a message with
// keywords of several groups takes the earliest group: "find where" is SHELL
// through "find ", and "fix this error" is SIMPLE_CODE, not DEBUG.
inline constexpr std::array<KeywordGroup, 8> KEYWORD_GROUPS = {{
    {Intent::SHELL, 0.8F, "Matched shell-related keywords", SHELL_KEYWORDS},
    {Intent::META, 0.9F, "Matched meta-question keywords", META_KEYWORDS},
    {Intent::SIMPLE_CODE, 0.7F, "Matched simple code keywords", SIMPLE_CODE_KEYWORDS},
    {Intent::DEBUG, 0.75F, "Matched debug/error keywords", DEBUG_KEYWORDS},
    {Intent::VISION, 0.8F, "Matched vision-related keywords", VISION_KEYWORDS},
    {Intent::REVIEW, 0.7F, "Matched review/analysis keywords", REVIEW_KEYWORDS},
    {Intent::ARCHITECTURE, 0.7F, "Matched architecture/design keywords", ARCHITECTURE_KEYWORDS},
    {Intent::EXPLORATION, 0.7F, "Matched exploration/understanding keywords", EXPLORATION_KEYWORDS},
}};

}  // namespace quellmar::pipeline
