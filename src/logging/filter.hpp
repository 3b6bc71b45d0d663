// The level filter: a list of directives that decides, per target, up to
// which level events pass. Written as a comma-separated text such as
// "warn,quellmar=debug,quellmar::intent=trace".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace quellmar::logging {

// The filter text installed in place of one that does not parse.
inline constexpr std::string_view FALLBACK_LOG_FILTER = "info";

class Filter {
 public:
  // Reads |text| as a list of directives separated by commas, skipping empty
  // pieces. A directive is a level name ("trace", "debug", "info", "warn",
  // "error" or "off", in any letter case) for every target, "target=level"
  // for the targets that start with |target|, or a bare target for every
  // level of it. A target is a non-empty text without "=", blanks or control
  // characters; targets compare exactly, letter case included. Returns nullopt
  // when |text| is not such a list. The empty text is a list of no
  // directives, which lets nothing through.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);

  // parse(|text|), or the filter of FALLBACK_LOG_FILTER when it does not parse.
  [[nodiscard]] static Filter parse_or_fallback(std::string_view text);

  // Whether the most specific directive for |target| (the one with the
  // longest target that |target| starts with) lets |level| through. An event
  // that no directive covers does not pass.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    if (static_cast<std::uint8_t>(level) > most_verbose_) {
      return false;
    }
    for (const Directive& directive : directives_) {
      if (target.starts_with(directive.target)) {
        return static_cast<std::uint8_t>(level) <= directive.most_verbose;
      }
    }
    return false;
  }

 private:
  struct Directive {
    std::string target;         // empty: every target
    std::uint8_t most_verbose;  // the most verbose Level that passes; 0 for "off"
  };

  // Longest target first, so the first directive that matches is the most
  // specific one; at most one directive per target (a later one replaces an
  // earlier one).
  std::vector<Directive> directives_;
  // The most verbose level any directive lets through: anything beyond it is
  // refused without looking at the target.
  std::uint8_t most_verbose_ = 0;
};

}  // namespace quellmar::logging
