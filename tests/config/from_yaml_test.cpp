/*
 * Exercises Config::from_yaml, which reads a YAML text first through a direct reading and, when
 * that refuses, through a fallback reading whose result or error it returns. The accepted cases
 * check both the final configuration and whether the direct reading alone took the text, because
 * the two readings differ. The fallback honours merge keys and accepts null sections and
 * documents, while the direct reading accepts words such as YES and on as flags and ignores merge
 * keys. Many cases end with cache: ~, a null section the direct reading refuses, to force the
 * fallback. Further tests bound alias and merge expansion through the node, scalar-byte and
 * alias-replay limits, and check positions after a leading byte order mark.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/config_test_support.hpp"
#include "config/detail/readings.hpp"
#include "platform/yaml/alias_bomb.hpp"

namespace quellmar::config {
namespace {

using testing::config_with;
using Texts = std::vector<std::string>;

// This is the expected value for .inf and for numbers beyond float range but within double range,
// such as 1e39; 1e400 is refused instead.
constexpr float INF = std::numeric_limits<float>::infinity();

// Runs only the direct reading. A parse failure is returned as its own error, so an empty result
// can come from either parsing or reading.
std::expected<Config, yaml::Error> read_directly(std::string_view text) {
  auto document = yaml::parse(text);
  if (!document) {
    return std::unexpected(document.error());
  }
  return detail::read_direct(*document);
}

struct Accepted {
  std::string name;
  std::string text;
  Config expected;
  // Whether the direct reading takes the text itself; when it does not, the
  // fallback reading gives the configuration.
  bool direct;
};

// Checks the configuration from_yaml returns and also which reading produced it. If a text meant
// for the fallback were taken by the direct reading, or the reverse, the last check fails, so a
// suffix such as cache: ~ cannot quietly stop doing its job.
void expect_accepted(const Accepted& c) {
  SCOPED_TRACE(c.name);
  const auto config = Config::from_yaml(c.text);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(*config, c.expected);
  EXPECT_EQ(read_directly(c.text).has_value(), c.direct);
}

// A tilde or null document is refused by the direct reading, which wants a mapping, yet the
// fallback reads it as a document with no sections. Directives, markers and comments alone count
// as empty.
TEST(FromYaml, EmptyAndNullDocumentsGiveEverySectionDefault) {
  const Config defaults = Config::section_defaults();
  const Accepted cases[] = {
      {"empty", "", defaults, true},
      {"blank", "  \n\n", defaults, true},
      {"comments only", "# nothing\n  # here\n", defaults, true},
      {"document marker alone", "---\n", defaults, true},
      {"marker and end", "---\n...\n", defaults, true},
      {"tilde document", "~\n", defaults, false},
      {"null document", "null\n", defaults, false},
      {"version directive", "%YAML 1.2\n---\n", defaults, true},
      {"version directive with comment", "# hi\n%YAML 1.2 # ok\n---\n", defaults, true},
  };
  for (const Accepted& c : cases) {
    expect_accepted(c);
  }
}

// A section that is present but empty, null or only tagged takes the field defaults, not the
// section default. So routing: alone empties both intent lists.
TEST(FromYaml, PresentSectionsTakeFieldDefaults) {
  const auto routing_fields = config_with([](Config& c) { c.routing = RoutingConfig(); });
  const auto tools_fields =
      config_with([](Config& c) { c.tool_execution = ToolExecutionConfig(); });
  const Accepted cases[] = {
      {"routing without value", "routing:\n", routing_fields, true},
      {"routing empty mapping", "routing: {}\n", routing_fields, true},
      {"routing tilde", "routing: ~\n", routing_fields, false},
      {"routing null", "routing: null\n", routing_fields, false},
      {"routing tagged and empty", "routing: !anything\n", routing_fields, true},
      {"routing threshold as written by default", "routing:\n  confidence-threshold: 0.8\n",
       routing_fields, true},
      {"tool-execution only enabled", "tool-execution:\n  enabled: false\n",
       config_with([](Config& c) {
         // Only enabled is written, yet the whole section is reset to the field defaults, so
         // require_confirmation_for loses the rm it has in the section default.
         c.tool_execution = ToolExecutionConfig();
         c.tool_execution.enabled = false;
       }),
       true},
      {"tool-execution null", "tool-execution: null\n", tools_fields, false},
      {"server null beside others", "server: ~\nllm:\n  model: m\n",
       config_with([](Config& c) { c.llm.model = "m"; }), false},
  };
  for (const Accepted& c : cases) {
    expect_accepted(c);
  }
}

// Keys must match the kebab-case names exactly. Snake case, capitals or an extra s are not taken
// as the field and are dropped without error. While the direct reading decides, what sits under an
// unknown key is not checked, even a repeated key or an undefined alias.
TEST(FromYaml, KeysOutsideTheRecordsAreSkipped) {
  const Accepted cases[] = {
      {"snake case field", "server:\n  upstream_url: http://x\n", Config(), true},
      {"trailing s", "tool-execution:\n  command-timeout-secs: 99\n",
       config_with([](Config& c) { c.tool_execution = ToolExecutionConfig(); }), true},
      {"capitalised section", "Server:\n  bind: x\n", Config(), true},
      {"snake case section", "text_compression:\n  max-diff-hunks: 1\n", Config(), true},
      {"repeated key under an unknown key", "extra:\n  k: 1\n  k: 2\nserver: {bind: a}\n",
       config_with([](Config& c) { c.server.bind = "a"; }), true},
      {"unknown string keys in the fallback", "Server: x\nyes: 1\ncache: ~\n", Config(), false},
      {"undefined alias under an unknown key", "extra: *nowhere\n", Config(), true},
  };
  for (const Accepted& c : cases) {
    expect_accepted(c);
  }
}

// Text fields in the direct reading take any scalar's text as written, such as 8080, ~ or nothing.
// Only the optional file reads the null forms (empty, ~, NULL, !!null) as absent. A quoted null,
// or a null under a local tag, stays the text null.
TEST(FromYaml, TextsFlagsAndOptionalTexts) {
  // Builds the expected configuration: the logging section reset to its field defaults, with only
  // file set.
  const auto logging_file = [](std::optional<std::string> file) {
    return config_with([file](Config& c) {
      c.logging = LoggingConfig();
      c.logging.file = file;
    });
  };
  // Same for the image pipeline: field defaults with only enabled set, matching a section that
  // names that one field.
  const auto image_enabled = [](bool enabled) {
    return config_with([enabled](Config& c) {
      c.image_pipeline = ImagePipelineConfig();
      c.image_pipeline.enabled = enabled;
    });
  };
  const Accepted cases[] = {
      {"bind as a plain number", "server:\n  bind: 8080\n",
       config_with([](Config& c) { c.server.bind = "8080"; }), true},
      {"bind without value", "server:\n  bind:\n",
       config_with([](Config& c) { c.server.bind = ""; }), true},
      {"level tilde", "logging:\n  level: ~\n",
       config_with([](Config& c) { c.logging.level = "~"; }), true},
      {"model under its own tag", "llm:\n  model: !name m\n",
       config_with([](Config& c) { c.llm.model = "m"; }), true},
      {"tagged section and value in the fallback", "llm: !custom\n  model: !name m\ncache: ~\n",
       config_with([](Config& c) { c.llm.model = "m"; }), false},
      {"file without value", "logging:\n  file:\n", logging_file(std::nullopt), true},
      {"file tilde", "logging:\n  file: ~\n", logging_file(std::nullopt), true},
      {"file NULL", "logging:\n  file: NULL\n", logging_file(std::nullopt), true},
      {"file Null with the null tag", "logging:\n  file: !!null Null\n", logging_file(std::nullopt),
       true},
      {"file quoted null", "logging:\n  file: 'null'\n", logging_file("null"), true},
      {"file null under another tag", "logging:\n  file: !path null\n", logging_file("null"), true},
      {"file empty quotes", "logging:\n  file: \"\"\n", logging_file(""), true},
      {"file path", "logging:\n  file: logs/q.log\n", logging_file("logs/q.log"), true},
      {"file null in the fallback", "logging:\n  file: null\ncache: ~\n",
       logging_file(std::nullopt), false},
      {"enabled YES", "image-pipeline:\n  enabled: YES\n", image_enabled(true), true},
      {"enabled on", "image-pipeline:\n  enabled: on\n", image_enabled(true), true},
      {"enabled y", "image-pipeline:\n  enabled: y\n", image_enabled(true), true},
      {"enabled Off", "image-pipeline:\n  enabled: Off\n", image_enabled(false), true},
      {"enabled n", "image-pipeline:\n  enabled: n\n", image_enabled(false), true},
      {"enabled with the bool tag, quoted", "image-pipeline:\n  enabled: !!bool 'yes'\n",
       image_enabled(true), true},
      {"enabled TRUE in the fallback", "image-pipeline:\n  enabled: TRUE\ncache: ~\n",
       image_enabled(true), false},
  };
  for (const Accepted& c : cases) {
    expect_accepted(c);
  }
}

// An integer may be written in hexadecimal, octal or binary, each giving 120 here (0x78 = 0o170 =
// 0b1111000 = 120). A float field takes integers and leading zeros, so 007 becomes 7.0F, while the
// u64 field refuses 007 among the refused cases.
TEST(FromYaml, NumbersAndLists) {
  const auto timeout = [](std::uint64_t seconds) {
    return config_with([seconds](Config& c) { c.server.upstream_timeout_secs = seconds; });
  };
  const auto temperature = [](float value) {
    return config_with([value](Config& c) { c.llm.temperature = value; });
  };
  const Accepted cases[] = {
      {"hexadecimal", "server:\n  upstream-timeout-secs: 0x78\n", timeout(120), true},
      {"leading plus", "server:\n  upstream-timeout-secs: +120\n", timeout(120), true},
      {"octal", "server:\n  upstream-timeout-secs: 0o170\n", timeout(120), true},
      {"binary", "server:\n  upstream-timeout-secs: 0b1111000\n", timeout(120), true},
      {"local tag", "server:\n  upstream-timeout-secs: !secs 120\n", timeout(120), true},
      {"int tag, quoted", "server:\n  upstream-timeout-secs: !!int \"120\"\n", timeout(120), true},
      {"largest u64", "server:\n  upstream-timeout-secs: 18446744073709551615\n",
       timeout(UINT64_MAX), true},
      {"jpeg quality 255", "image-pipeline:\n  jpeg-quality: 255\n", config_with([](Config& c) {
         // 255 is the largest u8 and is accepted; 300 is refused among the refused cases.
         c.image_pipeline = ImagePipelineConfig();
         c.image_pipeline.jpeg_quality = 255;
       }),
       true},
      {"infinity", "llm:\n  temperature: .inf\n", temperature(INF), true},
      {"negative infinity", "llm:\n  temperature: -.Inf\n", temperature(-INF), true},
      {"beyond single precision", "llm:\n  temperature: 1e39\n", temperature(INF), true},
      {"integer as float", "llm:\n  temperature: 2\n", temperature(2.0F), true},
      {"leading point", "llm:\n  temperature: .5\n", temperature(0.5F), true},
      {"leading zeros as float", "llm:\n  temperature: 007\n", temperature(7.0F), true},
      {"integer as float in the fallback", "llm:\n  temperature: 1\ncache: ~\n", temperature(1.0F),
       false},
      {"double rounding to single precision", "llm:\n  temperature: 0.1\n", temperature(0.1F),
       true},
      {"list without value", "tool-execution:\n  allowed-commands:\n", config_with([](Config& c) {
         // A list field written with no value becomes empty; it does not keep the default command
         // list.
         c.tool_execution = ToolExecutionConfig();
         c.tool_execution.allowed_commands = {};
       }),
       true},
      {"list null in the fallback", "tool-execution:\n  allowed-commands: ~\ncache: ~\n",
       config_with([](Config& c) {
         // The fallback reads a null list the same way, as empty.
         c.tool_execution = ToolExecutionConfig();
         c.tool_execution.allowed_commands = {};
       }),
       false},
      {"flow list keeps order and duplicates",
       "routing:\n  local-only-intents: [meta, \"SHELL\", meta]\n", config_with([](Config& c) {
         // Flow list items keep their order and duplicates, and a quoted item reads the same as a
         // plain one.
         c.routing = RoutingConfig();
         c.routing.local_only_intents = {"meta", "SHELL", "meta"};
       }),
       true},
      {"block list of odd scalars",
       "routing:\n  remote-only-intents:\n    - 1\n    - ~\n    - yes\n",
       config_with([](Config& c) {
         // Each scalar item is kept as the text it was written as, so 1, ~ and yes stay strings;
         // nothing is turned into null or a flag.
         c.routing = RoutingConfig();
         c.routing.remote_only_intents = {"1", "~", "yes"};
       }),
       true},
  };
  for (const Accepted& c : cases) {
    expect_accepted(c);
  }
}

// Both readings expand aliases, so an anchor defined under an unknown key can supply a whole
// section, a list or single items. Only the fallback honours merge keys; the direct reading treats
// << as an unknown field and drops it.
TEST(FromYaml, AliasesAndMergeKeys) {
  const Accepted cases[] = {
      {"alias of a mapping as a section", "anchors:\n  srv: &s {bind: '0.0.0.0:1'}\nserver: *s\n",
       config_with([](Config& c) { c.server.bind = "0.0.0.0:1"; }), true},
      {"alias of a list and of scalars",
       "x: [&a SHELL, &l [A, B]]\nrouting:\n  local-only-intents: [*a, *a]\n"
       "  remote-only-intents: *l\n",
       config_with([](Config& c) {
         c.routing = RoutingConfig();
         c.routing.local_only_intents = {"SHELL", "SHELL"};
         c.routing.remote_only_intents = {"A", "B"};
       }),
       true},
      {"merge ignored when the direct reading succeeds",
       "base: &b {model: merged}\nllm:\n  <<: *b\n", Config(), true},
      {"merge applied in the fallback",
       "base: &b {model: merged, temperature: 0.5}\nllm:\n  <<: *b\n  model: own\ncache: ~\n",
       config_with([](Config& c) {
         // The mapping's own model overrides the merged one, while the merged temperature fills
         // the field the mapping leaves out.
         c.llm.model = "own";
         c.llm.temperature = 0.5F;
       }),
       false},
      {"first mapping of a merge sequence wins",
       "a: &a {timeout-secs: 1}\nb: &b {timeout-secs: 2, model: b}\nllm: {<<: [*a, *b]}\ncache: "
       "~\n",
       config_with([](Config& c) {
         // In a merge sequence the earlier mapping wins a shared key, so timeout-secs is 1 from
         // *a. Model comes from *b, the only mapping that has one.
         c.llm.timeout_secs = 1;
         c.llm.model = "b";
       }),
       false},
      {"merges do not chain",
       "inner: &i {timeout-secs: 5}\nouter: &o {<<: *i, model: m}\nllm: {<<: *o}\ncache: ~\n",
       config_with([](Config& c) { c.llm.model = "m"; }), false},
  };
  for (const Accepted& c : cases) {
    expect_accepted(c);
  }
}

// Texts both readings refuse, with the fallback reading's error.
TEST(FromYaml, RefusedTextsReportTheFallbackError) {
  // A field error from the fallback carries no position. Errors found while parsing keep theirs,
  // such as a key repeated in its written text, even through an alias or in other quoting. A key
  // that differs only by a local tag passes parsing, and the fallback then reports it as duplicate
  // field with no position.
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"repeated field", "server:\n  bind: a\n  bind: b\n",
       "duplicate entry with key \"bind\" (first at line 2 column 3) at line 3 column 3"},
      {"repeated field, quoted once", "server:\n  bind: a\n  'bind': b\n",
       "duplicate entry with key \"bind\" (first at line 2 column 3) at line 3 column 3"},
      {"repeated section", "server: {}\n\"server\": {}\n",
       "duplicate entry with key \"server\" (first at line 1 column 1) at line 2 column 1"},
      {"repeated key under an unknown key in the fallback", "extra:\n  k: 1\n  k: 2\ncache: ~\n",
       "duplicate entry with key \"k\" (first at line 2 column 3) at line 3 column 3"},
      {"key repeated through an alias", "k: &k bind\nserver:\n  bind: a\n  *k : b\n",
       "duplicate entry with key \"bind\" (first at line 3 column 3) at line 4 column 3"},
      {"field named by a tagged key too", "server:\n  bind: a\n  !t bind: b\n",
       "duplicate field `bind`"},
      {"merge of a number", "llm: {<<: 5}\ncache: ~\n",
       "expected a mapping or list of mappings for merging, but found scalar"},
      {"merge of a number in a sequence", "llm: {<<: [{model: m}, 5]}\ncache: ~\n",
       "expected a mapping for merging, but found scalar"},
      {"merge of a sequence in a sequence", "llm: {<<: [[{model: m}]]}\ncache: ~\n",
       "expected a mapping for merging, but found sequence"},
      {"merge of a tagged mapping", "llm: {<<: !t {model: m}}\ncache: ~\n",
       "unexpected tagged value in merge"},
      {"quoted number for u64", "llm:\n  timeout-secs: '30'\ncache: ~\n",
       "invalid type: string \"30\", expected u64"},
      {"float for u64", "llm:\n  timeout-secs: 30.5\ncache: ~\n",
       "invalid type: floating point `30.5`, expected u64"},
      {"negative for u64", "llm:\n  timeout-secs: -1\ncache: ~\n",
       "invalid value: integer `-1`, expected u64"},
      {"negative for usize", "llm:\n  max-context: -1\n",
       "invalid value: integer `-1`, expected usize"},
      {"leading zeros for u64", "server:\n  upstream-timeout-secs: 007\n",
       "invalid type: string \"007\", expected u64"},
      {"string tag for u64", "server:\n  upstream-timeout-secs: !!str 120\n",
       "invalid type: string \"120\", expected u64"},
      {"300 for u8", "image-pipeline:\n  jpeg-quality: 300\n",
       "invalid value: integer `300`, expected u8"},
      {"beyond u32", "llm:\n  top-k: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"float for u32", "llm:\n  top-k: 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {"infinite float", "llm:\n  temperature: 1e400\n",
       "invalid type: string \"1e400\", expected f32"},
      {"word for f32", "llm:\n  temperature: warm\n",
       "invalid type: string \"warm\", expected f32"},
      {"number for text", "server:\n  bind: 8080\ncache: ~\n",
       "invalid type: integer `8080`, expected a string"},
      {"nothing for text in the fallback", "logging:\n  level:\ncache: ~\n",
       "invalid type: unit value, expected a string"},
      {"tagged null for optional text", "logging:\n  file: !path ~\ncache: ~\n",
       "invalid type: unit value, expected a string"},
      {"yes for a flag in the fallback", "image-pipeline:\n  enabled: yes\ncache: ~\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"on for a flag in the fallback", "image-pipeline:\n  enabled: on\nserver: ~\n",
       "invalid type: string \"on\", expected a boolean"},
      {"quoted true for a flag", "image-pipeline:\n  enabled: 'true'\n",
       "invalid type: string \"true\", expected a boolean"},
      {"word for a list", "tool-execution:\n  allowed-commands: ls\n",
       "invalid type: string \"ls\", expected a sequence"},
      {"mapping in a list", "tool-execution:\n  allowed-commands: [{a: 1}]\n",
       "invalid type: map, expected a string"},
      {"sequence as a section", "llm: [a]\n", "invalid type: sequence, expected struct LlmConfig"},
      {"number as a section", "cache: 5\n",
       "invalid type: integer `5`, expected struct CacheConfig"},
      {"quoted empty section", "server: ''\n",
       "invalid type: string \"\", expected struct ServerConfig"},
      {"sequence as the document", "- a\n", "invalid type: sequence, expected struct Config"},
      {"word as the document", "hello\n", "invalid type: string \"hello\", expected struct Config"},
      {"number key", "1: x\ncache: ~\n", "invalid type: integer `1`, expected field identifier"},
      {"boolean key", "true: x\ncache: ~\n",
       "invalid type: boolean `true`, expected field identifier"},
      {"sequence key", "? [a]\n: x\n", "invalid type: sequence, expected field identifier"},
      {"two documents", "server: {}\n---\nllm: {}\n",
       "the configuration must be a single YAML document, but a second one starts here at line 2 "
       "column 1"},
      {"undefined alias", "server:\n  bind: *nope\n",
       "unknown anchor: the alias *nope names no node defined before it at line 2 column 9"},
      {"version directive alone", "%YAML\n---\n", "invalid %YAML version directive"},
      {"version without minor", "%YAML 1\n---\n", "invalid %YAML version directive"},
      {"version followed by a word", "%YAML 1.2 strict\n---\n", "invalid %YAML version directive"},
      // The check passes, libyaml refuses the version.
      {"unsupported version", "%YAML 2.0\n---\n",
       "found incompatible YAML document at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = Config::from_yaml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
    // Every refused text must also be refused by the direct reading; otherwise from_yaml would
    // have returned that reading's result.
    EXPECT_FALSE(read_directly(c.text).has_value());
  }
}

TEST(FromYaml, SyntaxErrorsNameTheirPosition) {
  const auto config = Config::from_yaml("server:\n  bind: [a,\n");
  ASSERT_FALSE(config.has_value());
  ASSERT_TRUE(config.error().mark().has_value());
  EXPECT_EQ(config.error().mark()->line, 3U);
}

// NaN never compares equal, so it is checked with isnan. The second text ends with cache: ~ so
// that the fallback reads .NaN as well.
TEST(FromYaml, NotANumberIsReadAsNotANumber) {
  for (const std::string text : {"llm:\n  top-p: .nan\n", "llm:\n  top-p: .NaN\ncache: ~\n"}) {
    SCOPED_TRACE(text);
    const auto config = Config::from_yaml(text);
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(std::isnan(config->llm.top_p));
  }
}

TEST(FromYaml, AliasBombIsRefused) {
  std::string text = yaml::testing::alias_bomb(8, 9);
  // The direct reading skips the bomb; a fault elsewhere sends the text to
  // the fallback reading, which must not expand it.
  text += "cache: ~\nrouting:\n  local-only-intents: *l8\n";
  // The refusal must come from the alias replay limit, which the reason names at its end.
  const auto config = Config::from_yaml(text);
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().reason().ends_with(" alias replays")) << config.error().reason();
}

// One anchored mapping of |keys| keys, merged into |mappings| mappings, each
// time |per_merge| times in one merge sequence (a plain alias when 1), and a
// field error that sends the text to the fallback reading. Line 1 is "a: &A",
// the keys follow one a line, then each mapping takes two lines: its key and
// its merge key.
std::string merged_many(int keys, int mappings, int per_merge) {
  // Keys are indented one space under a:, so the anchored value is a mapping with keys entries.
  std::string text = "a: &A\n";
  for (int key = 0; key < keys; ++key) {
    text += fmt::format(" k{}: v\n", key);
  }
  std::string merge = "*A";
  // With per_merge 2 the merge value is [*A, *A]; with 1 it is a bare *A.
  if (per_merge > 1) {
    merge = "[*A";
    for (int item = 1; item < per_merge; ++item) {
      merge += ", *A";
    }
    merge += "]";
  }
  for (int mapping = 0; mapping < mappings; ++mapping) {
    text += fmt::format("m{}:\n <<: {}\n", mapping, merge);
  }
  // The quoted 30 for a u64 field is refused by the direct reading, so every text reaches the
  // fallback, which expands the merges.
  return text + "server:\n upstream-timeout-secs: \"30\"\n";
}

// Merging many entries into many mappings would build a tree far larger than
// its text; the entries merge keys offer count against the node limit.
TEST(FromYaml, MergedEntriesAreBoundedByTheNodeLimit) {
  struct Case {
    std::string name;
    int keys;
    int mappings;
    int per_merge;
    std::string message;
  };
  // The case within the limit still fails, but on this field error, which shows the fallback
  // expanded all its merges. Going by the cases below, each merged key costs two nodes, so 1,000
  // keys merged into 10 mappings add about 20,000 nodes, far under 250,000.
  const std::string field_error = "invalid type: string \"30\", expected u64";
  const std::string too_many = "YAML limit exceeded: more than 250000 nodes";
  // At most 99 aliases, under the count from which aliases per anchor are
  // limited.
  const Case cases[] = {
      {"within the limit", 1000, 10, 1, field_error},
      // The text has 4,304 nodes and each merge adds 4,000: the 62nd merge,
      // on line 1 + 2000 + 2 * 62, breaches the limit.
      {"alias of a mapping", 2000, 99, 1, too_many + " at line 2125 column 6"},
      // 4,203 nodes and 4,000 more per item: the 62nd item breaches, the
      // second of the 31st mapping's merge sequence.
      {"merge sequence", 2000, 49, 2, too_many + " at line 2063 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = merged_many(c.keys, c.mappings, c.per_merge);
    const auto config = Config::from_yaml(text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
  }
}

// Aliases let one scalar be taken into the records many times, as every item
// of a list for one; both readings count the bytes they take against the
// limit on scalar bytes, apart from the scalars of the text.
TEST(FromYaml, TextsTakenThroughAliasesAreBoundedByTheScalarBytesLimit) {
  // One anchored scalar of 40 bytes; each alias use below takes those 40 bytes again.
  const std::string anchored = "s: &s " + std::string(40, 'x') + "\n";
  struct Case {
    std::string name;
    std::string text;
    std::size_t taken;
    yaml::Mark breach;  // where the direct reading takes one byte too many
  };
  const Case cases[] = {
      {"list items",
       anchored + "tool-execution:\n  allowed-commands: [*s, *s, *s, *s]\n",
       160,
       {3, 34}},
      {"text fields",
       anchored + "server: {bind: *s, upstream-url: *s}\nllm: {model: *s}\n",
       120,
       {3, 14}},
      {"optional text and text", anchored + "logging: {file: *s, level: *s}\n", 80, {2, 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    yaml::Limits limits;
    // taken is 40 bytes times the alias uses, for example 4 list items give 160. Parsing still
    // succeeds at a limit one lower, since the text's own scalars stay under it.
    limits.max_scalar_bytes = c.taken;
    const auto at_limit = yaml::parse(c.text, limits);
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
    EXPECT_TRUE(detail::read_direct(*at_limit).has_value());
    EXPECT_TRUE(detail::read_fallback(*at_limit).has_value());

    // One byte under that total, each reading refuses. The direct reading names the position of
    // the alias whose bytes breach the limit; the fallback gives no position.
    limits.max_scalar_bytes = c.taken - 1;
    const auto above = yaml::parse(c.text, limits);
    ASSERT_TRUE(above.has_value()) << above.error().message();
    const std::string reason =
        fmt::format("YAML limit exceeded: more than {} bytes of scalar values", c.taken - 1);
    EXPECT_EQ(detail::read_direct(*above).error(), yaml::Error(reason, c.breach));
    EXPECT_EQ(detail::read_fallback(*above).error(), yaml::Error(reason));
  }
  // Without aliases the records take no more than the text holds.
  const std::string text = "server: {bind: " + std::string(40, 'x') + "}\n";
  yaml::Limits limits;
  // The limit equals the text's own scalar bytes, server 6 plus bind 4 plus 40, so parsing just
  // fits. Both readings then succeed, which shows that a scalar taken once is not counted again.
  limits.max_scalar_bytes = 6 + 4 + 40;
  const auto document = yaml::parse(text, limits);
  ASSERT_TRUE(document.has_value());
  EXPECT_TRUE(detail::read_direct(*document).has_value());
  EXPECT_TRUE(detail::read_fallback(*document).has_value());
}

// A byte order mark that opens the text belongs to no line: the text reads as
// without it, its first line's columns count from after it, and both readings
// agree on it. Anywhere else it is an ordinary character.
TEST(FromYaml, LeadingByteOrderMarkIsNoPartOfTheText) {
  const std::string bom = "\xEF\xBB\xBF";
  const Config bound = config_with([](Config& c) { c.server.bind = "b"; });
  // A text holding only the mark reads like the empty text and gives the section defaults. A mark
  // inside a value is kept, so bind begins with it.
  const Accepted accepted[] = {
      {"mark and document marker", bom + "---\nserver:\n  bind: b\n", bound, true},
      {"mark and version directive", bom + "%YAML 1.1\n---\nserver:\n  bind: b\n", bound, true},
      {"mark before a mapping", bom + "server: {bind: b}\n", bound, true},
      {"mark before a fallback reading", bom + "server: {bind: b}\ncache: ~\n", bound, false},
      {"mark alone", bom, Config::section_defaults(), true},
      {"empty text", "", Config::section_defaults(), true},
      {"mark that is not leading", "server:\n  bind: " + bom + "b\n",
       config_with([&](Config& c) { c.server.bind = bom + "b"; }), true},
  };
  for (const Accepted& c : accepted) {
    expect_accepted(c);
  }

  struct Refused {
    std::string name;
    std::string text;
    std::string message;
  };
  const Refused refused[] = {
      {"repeated key on line 1", bom + "server: {bind: a, bind: b}\n",
       "duplicate entry with key \"bind\" (first at line 1 column 10) at line 1 column 19"},
      {"syntax error on line 1", bom + "server: bind: a\n",
       "mapping values are not allowed in this context at line 1 column 13"},
      {"version directive checked after the mark", bom + "%YAML 1\n---\n",
       "invalid %YAML version directive"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    const auto config = Config::from_yaml(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
    // The direct reading, where the text reaches it, refuses it alike.
    const auto document = yaml::parse(c.text);
    // A text that fails to parse leaves no document, so this comparison runs only for the repeated
    // key; the parse errors are checked through from_yaml above.
    if (document) {
      EXPECT_EQ(detail::read_direct(*document).error(), config.error());
    }
  }
}

// What the direct reading refuses, and where; these errors stay unseen when
// the fallback reading decides, but they decide that it runs.
TEST(DirectReading, RefusesWithThePositionOfTheValue) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each position points at the refused value. For example, column 26 in upstream-timeout-secs: -5
  // comes from two spaces of indent, the 21-character key, its colon and a space. A tagged !!int 1
  // is refused for a float, though a plain 2 is accepted, and a mapping reached through an alias
  // cannot be a key.
  const Case cases[] = {
      {"~\n", "invalid type: unit value, expected struct Config at line 1 column 1"},
      {"server: ~\n", "invalid type: unit value, expected struct ServerConfig at line 1 column 9"},
      {"image-pipeline:\n  enabled: 'true'\n",
       "invalid type: string \"true\", expected a boolean at line 2 column 12"},
      {"server:\n  upstream-timeout-secs: -5\n",
       "invalid type: integer `-5`, expected u64 at line 2 column 26"},
      {"server:\n  upstream-timeout-secs: 1.5\n",
       "invalid type: floating point `1.5`, expected u64 at line 2 column 26"},
      {"server:\n  upstream-timeout-secs: \"120\"\n",
       "invalid type: string \"120\", expected u64 at line 2 column 26"},
      {"image-pipeline:\n  jpeg-quality: 300\n",
       "invalid value: integer `300`, expected u8 at line 2 column 17"},
      {"llm:\n  temperature: 1e400\n",
       "invalid type: string \"1e400\", expected f32 at line 2 column 16"},
      {"llm:\n  temperature: !!int 1\n",
       "invalid type: integer `1`, expected f32 at line 2 column 16"},
      {"logging:\n  file: !!null x\n",
       "invalid value: string \"x\", expected null at line 2 column 9"},
      {"tool-execution:\n  allowed-commands: [[ls]]\n",
       "invalid type: sequence, expected a string at line 2 column 22"},
      {"k: &k bind\nserver:\n  bind: a\n  *k : b\n", "duplicate field `bind` at line 4 column 3"},
      {"server:\n  bind: a\n  !t bind: b\n", "duplicate field `bind` at line 3 column 3"},
      {"a: &a {x: 1}\n*a : 1\n", "invalid type: map, expected field identifier at line 2 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = read_directly(c.text);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.message);
  }
}

}  // namespace
}  // namespace quellmar::config
