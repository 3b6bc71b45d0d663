// Config::from_yaml: the version directive check, then the direct reading,
// and when it fails for whatever reason, the fallback reading, whose outcome
// is the result. The direct reading's error is dropped unread: that reading
// refuses texts the fallback takes (a section written as `~`, for one, which
// the fallback reads as an empty mapping), so its refusal only says that the
// text needs the fallback. Whether the text is a configuration, and the error
// a user sees when it is not, are the fallback reading's.
#include "config/config.hpp"
#include "config/detail/readings.hpp"
#include "platform/yaml/events.hpp"
#include "platform/yaml/scalar.hpp"

namespace quellmar::config {

std::expected<Config, yaml::Error> Config::from_yaml(std::string_view text) {
  if (auto checked = yaml::check_version_directive(text); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // Both readings start from the same pre-scan of the text: it is
  // deterministic, so one pass serves both.
  auto document = yaml::parse(text);
  if (!document) {
    return std::unexpected(std::move(document).error());
  }
  if (auto direct = detail::read_direct(*document)) {
    return direct;
  }
  return detail::read_fallback(*document);
}

}  // namespace quellmar::config
