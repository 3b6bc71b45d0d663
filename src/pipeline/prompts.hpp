// The texts the local model is asked to classify with.
#pragma once

#include <string_view>

namespace quellmar::pipeline {

// The classification instruction. The prompt sent is this text, a blank line,
// "User request:" on a line of its own and the text of the last user message
// (built in intent_classifier.cpp).
inline constexpr std::string_view INTENT_CLASSIFIER_PROMPT =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding "
    "codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

// The system message of every classification request.
inline constexpr std::string_view JSON_ONLY_SYSTEM_PROMPT =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

}  // namespace quellmar::pipeline
