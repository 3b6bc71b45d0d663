// Reading a 1 MiB chat request with long messages: our reader (which builds
// the typed records and checks every rule) next to RapidJSON's DOM parse of
// the same bytes, plus writing the request back out.
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "chat/types.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace {

using quellmar::chat::ChatCompletionRequest;

// A conversation of long messages (code with escapes, some non-ASCII prose),
// a part list and one tool, about |target| bytes in all.
std::string make_request(std::size_t target) {
  std::string line;
  for (int i = 0; i < 12; ++i) {
    line += "    let value_" + std::to_string(i) + " = compute(\"arg\", " + std::to_string(i * 7) +
            ");\t// r\xc3\xa9sum\xc3\xa9 \xe2\x86\x92 ok\n";
  }
  std::string escaped;
  quellmar::json::write_string(escaped, line);
  escaped = escaped.substr(1, escaped.size() - 2);

  std::string body =
      R"({"model":"gpt-4o","temperature":0.7,"max_tokens":4096,"stream":false,"tools":[)"
      R"({"type":"function","function":{"name":"read_file","description":"Reads a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"},)"
      R"("limit":{"type":"integer","minimum":1}},"required":["path"]}}}],"messages":[)"
      R"({"role":"system","content":"You are a coding assistant."})";
  int turn = 0;
  while (body.size() < target) {
    const char* role = turn % 2 == 0 ? "user" : "assistant";
    body += R"(,{"role":")";
    body += role;
    body += R"(","content":")";
    for (int k = 0; k < 40 && body.size() < target; ++k) {
      body += escaped;
    }
    body += "\"}";
    if (turn % 5 == 4) {
      body += R"(,{"role":"user","content":[{"type":"text","text":")" + escaped +
              R"("},{"type":"image_url","image_url":{"url":"https://example.com/a.png"}}]})";
    }
    ++turn;
  }
  body += "]}";
  return body;
}

const std::string& request_body() {
  static const std::string body = make_request(std::size_t{1} << 20);
  return body;
}

void BM_ChatRequestFromJson(benchmark::State& state) {
  const std::string& body = request_body();
  for (auto _ : state) {
    auto request = ChatCompletionRequest::from_json(body);
    if (!request) {
      state.SkipWithError(request.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatRequestFromJson)->Unit(benchmark::kMicrosecond);

void BM_RapidJsonDomParse(benchmark::State& state) {
  const std::string& body = request_body();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    if (document.HasParseError()) {
      state.SkipWithError("RapidJSON refused the body");
      break;
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RapidJsonDomParse)->Unit(benchmark::kMicrosecond);

void BM_GenericParse(benchmark::State& state) {
  const std::string& body = request_body();
  for (auto _ : state) {
    auto value = quellmar::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GenericParse)->Unit(benchmark::kMicrosecond);

void BM_ChatRequestToJson(benchmark::State& state) {
  const auto request = ChatCompletionRequest::from_json(request_body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    request->to_json(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ChatRequestToJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
