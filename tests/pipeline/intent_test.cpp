/*
 * Checks Intent::from_name and the fmt formatting of Intent and Route values as their enumerator
 * names. from_name upper-cases a name with full Unicode case mappings and then requires an exact
 * match with an intent name.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/intent.hpp"
#include "pipeline/route.hpp"

namespace quellmar::pipeline {
namespace {

TEST(Intent, FromNameUppercasesByUnicodeRules) {
  struct Case {
    std::string name;
    Intent expected;
  };
  // SIMPLE_CODE is accepted with or without its underscore, in any case. Both unmatched names and
  // the name UNKNOWN itself give UNKNOWN, so the two cannot be told apart. Blanks, hyphens and
  // prefixes are never accepted.
  const Case cases[] = {
      {"shell", Intent::SHELL},
      {"Simple_Code", Intent::SIMPLE_CODE},
      {"simplecode", Intent::SIMPLE_CODE},
      {"SIMPLECODE", Intent::SIMPLE_CODE},
      {"debug", Intent::DEBUG},
      {"architecture", Intent::ARCHITECTURE},
      {"exploration", Intent::EXPLORATION},
      {"review", Intent::REVIEW},
      {"Meta", Intent::META},
      {"vision", Intent::VISION},
      // Full mappings: long s is S, dotless i is I, sharp s is SS.
      {"\xC5\xBFhell", Intent::SHELL},
      {"v\xC4\xB1s\xC4\xB1on", Intent::VISION},
      {"\xC5\xBF\xC4\xB1mple_code", Intent::SIMPLE_CODE},
      // Never trimmed, never loosened.
      {"simple-code", Intent::UNKNOWN},
      {"simple code", Intent::UNKNOWN},
      {" SHELL", Intent::UNKNOWN},
      {"SHELL ", Intent::UNKNOWN},
      {"SHEL", Intent::UNKNOWN},
      {"UNKNOWN", Intent::UNKNOWN},
      {"", Intent::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Intent::from_name(c.name), c.expected);
  }
}

TEST(Intent, PrintsItsName) {
  // An Intent built from an enumerator prints that enumerator's name, UNKNOWN included. Route
  // enumerators print their own lower-case names.
  EXPECT_EQ(fmt::format("{}/{}", Intent(Intent::SIMPLE_CODE), Intent(Intent::UNKNOWN)),
            "SIMPLE_CODE/UNKNOWN");
  EXPECT_EQ(fmt::format("{} {} {} {}", Route::local_only, Route::local_then_remote,
                        Route::remote_only, Route::cached),
            "local_only local_then_remote remote_only cached");
}

}  // namespace
}  // namespace quellmar::pipeline
