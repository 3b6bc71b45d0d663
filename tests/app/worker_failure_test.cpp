#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "logging/log.hpp"

namespace quellmar::app {
namespace {

// What escapes a worker's handler is logged where serving failures go, with
// its text when it has one.
TEST(WorkerFailure, IsLoggedAsAServerError) {
  struct Case {
    std::exception_ptr failure;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::length_error("field value too large")),
       "Unhandled error while serving: field value too large"},
      {std::make_exception_ptr(42), "Unhandled error while serving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const logging::Capture capture;
    log_worker_failure(c.failure);
    EXPECT_EQ(capture.messages(logging::Level::Error, "quellmar::server"),
              std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace quellmar::app
