// Parsing of the filter text into directives.
#include "logging/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quellmar::logging {
namespace {

// Pairs a word accepted in the filter text with the most verbose Level value it lets through.
struct LevelName {
  std::string_view name;
  std::uint8_t most_verbose;
};

// "off" maps to 0, below Error (1), so a directive of "off" lets no level through, since every
// Level value is at least 1.
constexpr std::array<LevelName, 6> LEVEL_NAMES{{
    {"off", 0},
    {"error", static_cast<std::uint8_t>(Level::Error)},
    {"warn", static_cast<std::uint8_t>(Level::Warn)},
    {"info", static_cast<std::uint8_t>(Level::Info)},
    {"debug", static_cast<std::uint8_t>(Level::Debug)},
    {"trace", static_cast<std::uint8_t>(Level::Trace)},
}};

// Only A to Z are folded, so any other byte, UTF-8 included, must match exactly.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::optional<std::uint8_t> level_named(std::string_view word) noexcept {
  for (const LevelName& level : LEVEL_NAMES) {
    // The projection lowers both sides and the lengths must agree, so "WARN" matches "warn" and
    // yields 2, while "warning" matches nothing.
    if (std::ranges::equal(word, level.name, {}, ascii_lower)) {
      return level.most_verbose;
    }
  }
  return std::nullopt;
}

bool is_target(std::string_view text) noexcept {
  return !text.empty() && std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so a target may hold UTF-8; space, control bytes, DEL and "=" make
    // the piece invalid.
    return byte <= ' ' || byte == 0x7f || c == '=';
  });
}

struct Directive {
  std::string_view target;
  std::uint8_t most_verbose;
};

std::optional<Directive> parse_directive(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    // A bare word is tried as a level first, so "debug" means every target at Debug and can never
    // name a target called "debug".
    if (const auto level = level_named(text)) {
      return Directive{{}, *level};
    }
    if (is_target(text)) {
      return Directive{text, static_cast<std::uint8_t>(Level::Trace)};
    }
    return std::nullopt;
  }
  const std::string_view target = text.substr(0, equals);
  // For "quellmar=" the level text is empty and for "=debug" the target is empty; both make the
  // directive and the whole filter fail.
  const auto level = level_named(text.substr(equals + 1));
  if (!is_target(target) || !level) {
    return std::nullopt;
  }
  return Directive{target, *level};
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // Using <= lets a text ending in a comma, or the empty text, yield one last empty piece, which
  // is skipped; after the final piece, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) {
      continue;
    }
    const auto directive = parse_directive(piece);
    if (!directive) {
      return std::nullopt;
    }
    // A repeated target keeps its first position and takes the later level, so "debug,warn" leaves
    // one global directive at Warn.
    auto same_target =
        std::ranges::find(filter.directives_, directive->target, &Filter::Directive::target);
    if (same_target != filter.directives_.end()) {
      same_target->most_verbose = directive->most_verbose;
    } else {
      filter.directives_.push_back({std::string(directive->target), directive->most_verbose});
    }
  }
  // Longest target first and the empty, global one last; two distinct targets of equal length can
  // never both be prefixes of one target, so the order among ties does not matter.
  std::ranges::stable_sort(filter.directives_, std::ranges::greater{},
                           [](const Filter::Directive& d) { return d.target.size(); });
  for (const Filter::Directive& directive : filter.directives_) {
    // most_verbose_ starts at 0, so a filter with no directives, or only "off" ones, refuses every
    // event at the first check.
    filter.most_verbose_ = std::max(filter.most_verbose_, directive.most_verbose);
  }
  return filter;
}

Filter Filter::parse_or_fallback(std::string_view text) {
  if (auto filter = parse(text)) {
    return *std::move(filter);
  }
  // FALLBACK_LOG_FILTER is the level name "info", so this parse always yields a value.
  return *parse(FALLBACK_LOG_FILTER);
}

}  // namespace quellmar::logging
