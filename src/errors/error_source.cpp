// Display and debug forms of a borrowed cause.
#include "errors/error_source.hpp"

#include "errors/config_error.hpp"

namespace quellmar {
namespace {

// The display text of each kind of cause; the HTTP client, JSON, YAML and I/O
// errors call it their message.
std::string display_of(const ConfigError& error) {
  return error.display();
}
template <typename E>
std::string display_of(const E& error) {
  return error.message();
}

}  // namespace

std::string ErrorSource::display() const {
  return std::visit([](const auto* error) { return display_of(*error); }, target_);
}

std::string ErrorSource::debug() const {
  return std::visit([](const auto* error) { return error->debug(); }, target_);
}

}  // namespace quellmar
