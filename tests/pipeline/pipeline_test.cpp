/*
 * Runs Pipeline::process end to end on a two-thread runtime and checks the classification, route,
 * forwarded messages, local commands and images it returns. The model endpoint is either a port
 * that refuses connections or a mock HTTP server that records each request. Beside the result,
 * each test checks the ordered log events of the pipeline, LLM and intent targets against regular
 * expressions. A test builds a config, makes a pipeline, and opens a logging::Capture just before
 * the run, so that only that run's events are compared.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "logging/log.hpp"
#include "pipeline/compression.hpp"
#include "pipeline/conversation.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/prompts.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/mock_server.hpp"
#include "support/refusing_port.hpp"

namespace quellmar::pipeline {
namespace {

using logging::Level;
using test::assistant;
using test::image;
using test::system;
using test::text;
using test::user;

// expect_lines compares only events whose target is one of these three; events from any other
// target in the capture are ignored.
constexpr std::string_view PIPELINE = "quellmar::pipeline";
constexpr std::string_view LLM = "quellmar::llm";
constexpr std::string_view INTENT = "quellmar::intent";

// One expected log event; |message| is a regular expression over the whole text.
struct Line {
  Level level;
  std::string_view target;
  // Matched with std::regex_match, so the pattern must cover the whole message, and literal
  // parentheses in routing lines must be escaped.
  std::string message;
};

// The events of the pipeline's three targets, in order, against |expected|.
void expect_lines(const logging::Capture& capture, const std::vector<Line>& expected) {
  // The kept events stay in capture order, so the comparison below checks ordering as well as
  // content.
  std::vector<logging::Event> events;
  for (const logging::Event& event : capture.events()) {
    if (event.target == PIPELINE || event.target == LLM || event.target == INTENT) {
      events.push_back(event);
    }
  }
  // The count is asserted first so the index loop cannot run past either vector. On a mismatch,
  // the failure message lists every kept event as "target: message".
  ASSERT_EQ(events.size(), expected.size()) << [&] {
    std::string all;
    for (const logging::Event& event : events) {
      all += event.target + ": " + event.message + "\n";
    }
    return all;
  }();
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].message);
    EXPECT_EQ(events[i].level, expected[i].level);
    EXPECT_EQ(events[i].target, expected[i].target);
    // A fresh std::regex is compiled for each event; a malformed pattern throws rather than
    // failing the match.
    EXPECT_TRUE(std::regex_match(events[i].message, std::regex(expected[i].message)))
        << "expected /" << expected[i].message << "/";
  }
}

// A chat-completion reply whose one choice says |content|.
std::string completion(std::string_view content) {
  // Builds a body with one choice and a usage block; the usage block is cut out again by the "200
  // without usage" case.
  std::string body = R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[)"
                     R"({"index":0,"message":{"role":"assistant","content":)";
  // The content is appended as a JSON string literal, so quotes, backticks and line feeds in
  // |content| end up as valid JSON.
  json::write_string(body, content);
  body += R"(},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  return body;
}

// A content type can be given because one failure case serves a text/plain error body.
mock::Response reply(unsigned status, std::string body,
                     std::string_view content_type = "application/json") {
  mock::Response response;
  response.status = status;
  response.headers = {{"content-type", std::string(content_type)}};
  response.body = std::move(body);
  return response;
}

// head_delay holds back the response head. It is used to outlast a one-second timeout and to keep
// the concurrent runs waiting.
mock::Response late(mock::Response response, std::chrono::milliseconds head_delay) {
  response.head_delay = head_delay;
  return response;
}

// What the model was asked: the text of the user message of a recorded
// classification request.
std::string asked(const mock::RecordedRequest& request) {
  // A classification request is expected to carry exactly two messages, and the second one holds
  // the prompt plus the request. For anything else, a marker string is returned so the comparison
  // fails with a readable value.
  auto parsed = chat::ChatCompletionRequest::from_json(request.body);
  if (!parsed || parsed->messages.size() != 2) {
    return "<not a classification request>";
  }
  return parsed->messages[1].content.to_text();
}

// Mirrors how the classifier frames the request: the prompt, a blank line, "User request:" and
// then the text. For example, prompt_for("") ends in "User request:\n".
std::string prompt_for(std::string_view request_text) {
  return fmt::format("{}\n\nUser request:\n{}", INTENT_CLASSIFIER_PROMPT, request_text);
}

// The duration varies from run to run, so it is matched as any run of digits.
Line completed(std::string_view intent, std::string_view route) {
  return {Level::Info, PIPELINE,
          fmt::format("Pipeline completed in [0-9]+ms, intent={}, route={}", intent, route)};
}

const Line STAGE_1{Level::Info, PIPELINE, "Stage 1: Intent Classification"};
const Line STAGE_2_4{Level::Info, PIPELINE,
                     R"(Stage 2-4: Context Compression & Prompt Engineering)"};

class PipelineTest : public ::testing::Test {
 protected:
  // A configuration whose local model cannot be reached while the test runs.
  [[nodiscard]] config::Config unreachable_model() const {
    config::Config config;
    // The refusing port lives in the fixture, so every run in a test reaches the same endpoint and
    // fails at connection time.
    config.llm.endpoint = refusing_.url("/v1/chat/completions");
    return config;
  }

  // A configuration whose local model is |model|.
  static config::Config model_at(const mock::Server& model) {
    config::Config config;
    config.llm.endpoint = model.url("/v1/chat/completions");
    return config;
  }

  static Pipeline make(config::Config config) {
    auto pipeline = Pipeline::create(std::move(config));
    EXPECT_TRUE(pipeline.has_value());
    return std::move(*pipeline);
  }

  // Blocks the test thread until the coroutine finishes on runtime_. The error's display() text is
  // attached to the failure if process returns an error.
  PipelineResult run(const Pipeline& pipeline, std::vector<chat::ChatMessage> messages,
                     std::vector<chat::ImageUrl> images = {}) {
    auto result =
        runtime_.block_on(pipeline.process(std::move(messages), std::move(images), std::nullopt));
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return std::move(*result);
  }

  // Declared before runtime_, so it is constructed first and destroyed after the runtime.
  mock::RefusingPort refusing_;
  // The runtime starts with two threads; the concurrency test spawns work on its executor directly
  // instead of going through run.
  runtime::Runtime runtime_ = std::move(*runtime::Runtime::start(2));
};

// The keyword classifier maps "List the files in src" to SHELL at 0.8 and to the command "ls -la
// src". SHELL is in the default local list, so the run is local_only. The messages come back
// uncompressed, and no Stage 2-4 line is logged for this route.
TEST_F(PipelineTest, UnreachableModelFallsBackToKeywords) {
  const Pipeline pipeline = make(unreachable_model());
  const std::vector<chat::ChatMessage> messages = {system("be brief"),
                                                   user("List the files in src")};
  // The capture is opened after make, so events logged while the pipeline is created are not
  // compared.
  const logging::Capture capture;

  const PipelineResult result = run(pipeline, messages);

  EXPECT_EQ(result.classification, (IntentResult{.intent = Intent::SHELL,
                                                 .confidence = 0.8F,
                                                 .reasoning = "Matched shell-related keywords"}));
  EXPECT_EQ(result.route, Route::local_only);
  EXPECT_TRUE(result.local);
  EXPECT_EQ(result.messages, messages);
  const std::vector<LocalCommand> listing = {LocalCommand{.command = "ls", .args = {"-la", "src"}}};
  EXPECT_EQ(result.local_commands, listing);
  EXPECT_TRUE(result.images.empty());
  expect_lines(capture,
               {
                   STAGE_1,
                   {Level::Error, LLM, "LLM request error: .+"},
                   {Level::Warn, PIPELINE,
                    "LLM classification failed: HTTP request error: .+, falling back to fast "
                    "classifier"},
                   {Level::Debug, INTENT, R"(Routing: SHELL -> LOCAL_ONLY \(explicit\))"},
                   completed("SHELL", "local_only"),
               });
}

TEST_F(PipelineTest, WithoutAUserMessageTheModelIsNotAsked) {
  struct Case {
    std::string name;
    std::vector<chat::ChatMessage> messages;
  };
  // In the third case an earlier user message has text, but the run still finds no user message.
  // This shows that only the last user message is read.
  const std::vector<Case> cases = {
      {"no messages", {}},
      {"no user message", {system("list the files"), assistant("run the tests")}},
      {"empty last text, earlier text", {user("list the files"), assistant("ok"), user("")}},
      {"empty last part list", {user("list the files"), user(std::vector<chat::ContentPart>{})}},
  };
  const Pipeline pipeline = make(unreachable_model());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const logging::Capture capture;

    // No LLM error or warning is expected, which shows no request was sent, not even to the
    // refusing port.
    const PipelineResult result = run(pipeline, c.messages);

    // Not the keyword classifier's 0.3: the model was never asked, so
    // nothing fell back.
    EXPECT_EQ(result.classification, (IntentResult{.intent = Intent::UNKNOWN,
                                                   .confidence = 0.0F,
                                                   .reasoning = "No user message found"}));
    // A confidence of 0 is below the default 0.8 threshold, and the default fallback is remote,
    // hence remote_only with the "(0)" in the routing line.
    EXPECT_EQ(result.route, Route::remote_only);
    EXPECT_FALSE(result.local);
    // The expected messages are computed with the pipeline's own compression settings, so this
    // checks that remote routes forward compressed messages rather than re-checking the
    // compressor.
    EXPECT_EQ(result.messages, compress_messages(pipeline.config().text_compression, c.messages));
    EXPECT_TRUE(result.local_commands.empty());
    expect_lines(capture,
                 {
                     STAGE_1,
                     {Level::Debug, INTENT,
                      R"(Routing: UNKNOWN \(0\) -> REMOTE_ONLY \(low confidence fallback\))"},
                     STAGE_2_4,
                     completed("UNKNOWN", "remote_only"),
                 });
  }
}

TEST_F(PipelineTest, RemoteRoutesForwardCompressedMessages) {
  struct Case {
    std::string name;
    bool uncertain_fallback_to_remote;
    std::string text;
    Intent intent;
    Route route;
    std::string routing_line;
  };
  // The first case is remote through the ARCHITECTURE list entry. The second comes from the
  // keyword classifier's SIMPLE_CODE at 0.7, which is below 0.8, and with the fallback off it
  // stays local-first.
  const Case cases[] = {
      {"explicit remote", true, "Explain the architecture\nof this crate", Intent::ARCHITECTURE,
       Route::remote_only, R"(Routing: ARCHITECTURE -> REMOTE_ONLY \(explicit\))"},
      {"low confidence, tried locally first", false, "fix the typo\nin main", Intent::SIMPLE_CODE,
       Route::local_then_remote,
       R"(Routing: SIMPLE_CODE \(0.7\) -> LOCAL_THEN_REMOTE \(low confidence\))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = unreachable_model();
    config.routing.uncertain_fallback_to_remote = c.uncertain_fallback_to_remote;
    // Limiting to one line turns the two-line user text into a header plus its first line. For
    // example, "fix the typo\nin main" becomes "[Output truncated: 2 lines -> showing first
    // 1]\nfix the typo\n".
    config.text_compression.max_files_in_listing = 1;
    const Pipeline pipeline = make(std::move(config));
    const std::vector<chat::ChatMessage> messages = {
        assistant({text("one\ntwo\nthree"), image("https://example.com/a.png")}),
        user({text(c.text), image("https://example.com/b.png")}),
    };
    const logging::Capture capture;

    const PipelineResult result = run(pipeline, messages);

    EXPECT_EQ(result.classification.intent, c.intent);
    EXPECT_EQ(result.route, c.route);
    EXPECT_FALSE(result.local);
    EXPECT_TRUE(result.local_commands.empty());
    // Both case texts contain a line feed, so find never returns npos here.
    const std::string first_line = c.text.substr(0, c.text.find('\n'));
    // Only the last user message is rewritten, and it comes back as plain text without its image
    // part. The assistant message, with its three lines and its image, is forwarded unchanged.
    EXPECT_EQ(result.messages,
              (std::vector<chat::ChatMessage>{
                  messages[0],
                  user("[Output truncated: 2 lines -> showing first 1]\n" + first_line + "\n")}));
    expect_lines(capture, {
                              STAGE_1,
                              {Level::Error, LLM, ".+"},
                              {Level::Warn, PIPELINE, ".+"},
                              {Level::Debug, INTENT, c.routing_line},
                              STAGE_2_4,
                              completed(c.intent.name(), to_string(c.route)),
                          });
  }
}

TEST_F(PipelineTest, ImagesAreTriagedOnlyWhenEnabledAndGiven) {
  // One URL is a logo path and one is a relative file with detail "low"; triage drops the first
  // and keeps the second.
  const std::vector<chat::ImageUrl> two = {{.url = "/static/Logo.png", .detail = std::nullopt},
                                           {.url = "shot.png", .detail = "low"}};
  struct Case {
    std::string name;
    bool enabled;
    std::vector<chat::ImageUrl> images;
    bool triaged;
  };
  const Case cases[] = {
      {"enabled with images", true, two, true},
      {"enabled without images", true, {}, false},
      {"disabled with images", false, two, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = unreachable_model();
    config.image_pipeline.enabled = c.enabled;
    const Pipeline pipeline = make(std::move(config));
    const logging::Capture capture;

    // The refusing port sends this to the keyword classifier, which gives VISION. The routing line
    // has no confidence in parentheses, which means the confidence reached the threshold.
    const PipelineResult result = run(pipeline, {user("see the screenshot")}, c.images);

    std::vector<ProcessedImage> expected;
    std::vector<Line> lines = {STAGE_1,
                               {Level::Error, LLM, ".+"},
                               {Level::Warn, PIPELINE, ".+"},
                               {Level::Debug, INTENT, "Routing: VISION -> LOCAL_THEN_REMOTE"},
                               STAGE_2_4};
    // The Stage 5-8 line and the processed images appear only when the image pipeline is enabled
    // and at least one image is given. That line is logged after Stage 2-4 and before the
    // completion line.
    if (c.triaged) {
      expected = {
          ProcessedImage{.source = "/static/Logo.png",
                         .note = "Decorative image (logo/icon/favicon)",
                         .action = ImageAction::Dropped},
          ProcessedImage{.source = "shot.png",
                         .note = "Image passed relevance check, using compressed format",
                         .compressed_source = "shot.png",
                         .action = ImageAction::Compressed},
      };
      lines.push_back({Level::Info, PIPELINE, R"(Stage 5-8: Image Processing \(2 images\))"});
    }
    lines.push_back(completed("VISION", "local_then_remote"));
    EXPECT_EQ(result.images, expected);
    expect_lines(capture, lines);
  }
}

TEST_F(PipelineTest, ModelClassificationDecides) {
  // The JSON sits inside prose and a fenced block and names the intent in lower case, yet it is
  // still read as DEBUG with its sub_intent kept.
  mock::Server model(
      reply(200, completion("Sure:\n```json\n{\"intent\": \"debug\", \"confidence\": 0.92, "
                            "\"reasoning\": \"stack trace\", \"sub_intent\": \"panic\"}\n```")));
  const Pipeline pipeline = make(model_at(model));
  const logging::Capture capture;

  // The first user message is ignored. In the last one, the text parts are joined with a line feed
  // and the image part is left out, giving "why does it crash?\nsee trace".
  const PipelineResult result = run(
      pipeline,
      {user("list the files"), user({text("why does it crash?"),
                                     image("https://example.com/trace.png"), text("see trace")})});

  EXPECT_EQ(result.classification, (IntentResult{.intent = Intent::DEBUG,
                                                 .confidence = 0.92F,
                                                 .reasoning = "stack trace",
                                                 .sub_intent = "panic"}));
  EXPECT_EQ(result.route, Route::local_then_remote);
  ASSERT_EQ(model.requests().size(), 1U);
  EXPECT_EQ(asked(model.requests()[0]), prompt_for("why does it crash?\nsee trace"));
  // A successful model answer logs no LLM error and no fallback warning.
  expect_lines(capture, {
                            STAGE_1,
                            {Level::Debug, INTENT, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
                            STAGE_2_4,
                            completed("DEBUG", "local_then_remote"),
                        });
}

// Unlike an empty part list, a message holding only an image counts as a user message, so the
// model is asked with empty request text.
TEST_F(PipelineTest, ImageOnlyMessageIsAskedWithAnEmptyRequest) {
  // The reply has no reasoning field, yet it is accepted.
  mock::Server model(reply(200, completion(R"({"intent": "VISION", "confidence": 0.99})")));
  const Pipeline pipeline = make(model_at(model));

  const PipelineResult result = run(pipeline, {user({image("https://example.com/ui.png")})});

  EXPECT_EQ(result.classification.intent, Intent::VISION);
  ASSERT_EQ(model.requests().size(), 1U);
  EXPECT_EQ(asked(model.requests()[0]), prompt_for(""));
}

TEST_F(PipelineTest, EveryModelFailureFallsBackToKeywords) {
  struct Case {
    std::string name;
    mock::Response response;
    std::uint64_t timeout_secs;
    std::optional<std::string> error_line;  // target quellmar::llm
    std::string warn_line;
  };
  // Every failure case falls back in the same way, so this suffix ends every warning pattern.
  const std::string fallback = ", falling back to fast classifier";
  std::string no_usage = completion("{}");
  // The body is cut just before the usage member and the outer object is closed again. The reply
  // stays valid JSON but fails the LLM layer's parse.
  no_usage = no_usage.substr(0, no_usage.find(R"(,"usage")")) + "}";
  // Only the HTTP 500 and the timeout log at the LLM target; parse failures log just the pipeline
  // warning. The late case allows either a timeout or an HTTP error, because either can surface
  // when the head arrives after the one-second limit.
  const std::vector<Case> cases = {
      {"500 with a plain body", reply(500, "model crashed", "text/plain"), 30,
       "LLM request failed: 500 Internal Server Error - model crashed",
       "LLM classification failed: LLM inference error: Request failed with status 500 Internal "
       "Server Error: model crashed" +
           fallback},
      {"200 without usage", reply(200, no_usage), 30, std::nullopt,
       "LLM classification failed: LLM inference error: Failed to parse LLM response: .+" +
           fallback},
      {"answer that is not JSON", reply(200, completion("I think it is a shell question.")), 30,
       std::nullopt,
       "LLM classification failed: Intent classification error: Failed to parse intent "
       "classification: expected value.* at line [0-9]+ column [0-9]+" +
           fallback},
      {"no choice at all",
       reply(200, R"({"id":"c","object":"o","created":1,"model":"m","choices":[],)"
                  R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"),
       30, std::nullopt,
       "LLM classification failed: Intent classification error: Failed to parse intent "
       "classification: EOF while parsing a value.*" +
           fallback},
      {"model that answers too late", late(reply(200, completion("{}")), std::chrono::seconds(3)),
       1, "LLM request timeout after 1s|LLM request error: .+",
       "LLM classification failed: (Timeout error: LLM request timed out after 1s|HTTP request "
       "error: .+)" +
           fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock::Server model(c.response);
    config::Config config = model_at(model);
    config.llm.timeout_secs = c.timeout_secs;
    const Pipeline pipeline = make(std::move(config));
    const logging::Capture capture;

    // "grep the logs" gives the keyword classifier SHELL at 0.8, so every case ends on the same
    // explicit local route.
    const PipelineResult result = run(pipeline, {user("grep the logs")});

    EXPECT_EQ(result.classification, (IntentResult{.intent = Intent::SHELL,
                                                   .confidence = 0.8F,
                                                   .reasoning = "Matched shell-related keywords"}));
    std::vector<Line> lines = {STAGE_1};
    if (c.error_line) {
      lines.push_back({Level::Error, LLM, *c.error_line});
    }
    lines.push_back({Level::Warn, PIPELINE, c.warn_line});
    lines.push_back({Level::Debug, INTENT, R"(Routing: SHELL -> LOCAL_ONLY \(explicit\))"});
    lines.push_back(completed("SHELL", "local_only"));
    expect_lines(capture, lines);
  }
}

// Runs share one pipeline and one model client. The model holds back the end
// of every answer until all requests have reached it, which only happens if
// the runs are in flight together.
TEST_F(PipelineTest, ConcurrentRunsOverlapAndKeepTheirOwnResults) {
  constexpr std::size_t RUNS = 200;
  mock::Server model([](const mock::RecordedRequest& request) {
    const std::string question = asked(request);
    // The text after the last line feed of the prompt is the run's own request, such as "request
    // 17". It is echoed back as reasoning, so each result can be matched to the run that sent it.
    const std::string request_text = question.substr(question.rfind('\n') + 1);
    const std::string body = completion(
        R"({"intent": "REVIEW", "confidence": 0.9, "reasoning": ")" + request_text + R"("})");
    // The body is split into two chunks, and hold_chunks keeps them back until release_chunk is
    // called. Meanwhile, the 100 ms head delay keeps every run waiting.
    const std::size_t half = body.size() / 2;
    mock::Response response = late(reply(200, ""), std::chrono::milliseconds(100));
    response.chunks = {{.data = body.substr(0, half)}, {.data = body.substr(half)}};
    response.hold_chunks = true;
    return response;
  });
  config::Config config = model_at(model);
  // The timeout is raised so that waiting up to a minute for all requests does not make the held
  // runs fail.
  config.llm.timeout_secs = 120;
  const Pipeline pipeline = make(std::move(config));

  // The promises are sized once and never resized, so the references captured by the completion
  // handlers stay valid until the futures are read.
  std::vector<std::promise<std::expected<PipelineResult, AppError>>> promises(RUNS);
  std::vector<std::future<std::expected<PipelineResult, AppError>>> futures;
  for (std::size_t i = 0; i < RUNS; ++i) {
    futures.push_back(promises[i].get_future());
    std::vector<chat::ChatMessage> messages = {user(fmt::format("request {}", i))};
    // Each run is spawned straight on the executor rather than through run, which would block
    // until that run finished and prevent any overlap.
    boost::asio::co_spawn(runtime_.executor(),
                          pipeline.process(std::move(messages), {}, std::nullopt),
                          [&promise = promises[i]](std::exception_ptr error, auto result) {
                            // An exception escaping the coroutine is passed to the future, so
                            // get() below rethrows it instead of hanging.
                            if (error) {
                              promise.set_exception(error);
                            } else {
                              promise.set_value(std::move(result));
                            }
                          });
  }

  // Generous: the point is that all requests get there, not how fast.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (model.requests().size() < RUNS && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The count is taken before anything is released. The expectation is checked after the releases,
  // so a shortfall is reported without skipping them.
  const std::size_t in_flight = model.requests().size();
  for (std::size_t i = 0; i < RUNS; ++i) {
    model.release_chunk();
  }
  EXPECT_EQ(in_flight, RUNS);

  // Each run's result must be REVIEW at 0.9 with its own request text as reasoning. REVIEW is in
  // neither default list and reaches the 0.8 threshold, so the route is local_then_remote.
  for (std::size_t i = 0; i < RUNS; ++i) {
    SCOPED_TRACE(i);
    const auto result = futures[i].get();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->classification, (IntentResult{.intent = Intent::REVIEW,
                                                    .confidence = 0.9F,
                                                    .reasoning = fmt::format("request {}", i)}));
    EXPECT_EQ(result->route, Route::local_then_remote);
  }
}

}  // namespace
}  // namespace quellmar::pipeline
