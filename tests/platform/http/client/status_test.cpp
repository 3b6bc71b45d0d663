#include "platform/http/client/status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quellmar::http {
namespace {

TEST(ReasonPhraseTest, GivesTheStandardPhraseOrNone) {
  struct Case {
    std::uint16_t status;
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {100, "Continue"},
      {200, "OK"},
      {204, "No Content"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {413, "Content Too Large"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      // Unused, unassigned or merely customary codes have none.
      {0, ""},
      {306, ""},
      {418, ""},
      {499, ""},
      {599, ""},
      {999, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_phrase(c.status), c.phrase);
  }
}

}  // namespace
}  // namespace quellmar::http
