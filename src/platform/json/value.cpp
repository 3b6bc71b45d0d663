// The generic JSON value.
#include "platform/json/value.hpp"

namespace quellmar::json {

const Value* Value::find(std::string_view key) const noexcept {
  const Object* object = as_object();
  if (object == nullptr) {
    return nullptr;
  }
  const auto found = object->find(key);
  return found == object->end() ? nullptr : &found->second;
}

}  // namespace quellmar::json
