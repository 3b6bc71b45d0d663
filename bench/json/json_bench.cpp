// Reading a 1 MiB chat request with long messages: our reader (which builds
// the typed records and checks every rule) next to RapidJSON's DOM parse of
// the same bytes, plus writing the request back out; and the peak memory of
// reading bodies at the 2 MiB limit whose content or tool choice is one large
// array, each next to its body's size.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "chat/types.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

// Every operator new of this binary goes through here, so the memory cases can
// read the high-water mark of live heap bytes (as malloc_usable_size counts
// them) while a request is read. Counting is off outside those cases.
namespace heap {

std::atomic<bool> counting{false};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> high{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t now = live.fetch_add(malloc_usable_size(block), std::memory_order_relaxed) +
                            malloc_usable_size(block);
    std::size_t seen = high.load(std::memory_order_relaxed);
    while (now > seen && !high.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  return block;
}

void release(void* block) noexcept {
  if (block != nullptr && counting.load(std::memory_order_relaxed)) {
    live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  }
  std::free(block);
}

}  // namespace heap

// The nothrow and aligned forms are not used by what is measured here.
void* operator new(std::size_t size) {
  return heap::allocate(size);
}
void* operator new[](std::size_t size) {
  return heap::allocate(size);
}
void operator delete(void* block) noexcept {
  heap::release(block);
}
void operator delete[](void* block) noexcept {
  heap::release(block);
}
void operator delete(void* block, std::size_t) noexcept {
  heap::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  heap::release(block);
}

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

// The largest body the server reads.
constexpr std::size_t BODY_LIMIT = std::size_t{2} << 20;

// A request whose one message has |content|: "[", up to |count| copies of
// |element| separated by commas (as many as fit in BODY_LIMIT), "]".
std::string with_large_array(std::string_view before, std::string_view element, std::size_t count,
                             std::string_view after) {
  std::string body(before);
  body += '[';
  const std::size_t room = BODY_LIMIT - body.size() - after.size() - 1;
  count = std::min(count, (room + 1) / (element.size() + 1));
  body.reserve(BODY_LIMIT);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      body += ',';
    }
    body += element;
  }
  body += ']';
  body += after;
  return body;
}

std::string content_array(std::string_view element, std::size_t count = SIZE_MAX) {
  return with_large_array(R"({"model":"m","messages":[{"role":"user","content":)", element, count,
                          "}]}");
}

// The peak of heap bytes while reading |body|, above what was live before;
// the label says whether the request was accepted or refused.
void BM_PeakMemory(benchmark::State& state, const std::string& body) {
  std::size_t peak = 0;
  std::string outcome;
  for (auto _ : state) {
    heap::live.store(0, std::memory_order_relaxed);
    heap::high.store(0, std::memory_order_relaxed);
    heap::counting.store(true, std::memory_order_relaxed);
    {
      auto request = ChatCompletionRequest::from_json(body);
      outcome = request ? "accepted" : request.error().reason().substr(0, 40);
      benchmark::DoNotOptimize(request);
    }
    heap::counting.store(false, std::memory_order_relaxed);
    peak = std::max(peak, heap::high.load(std::memory_order_relaxed));
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(body.size());
  state.SetLabel(outcome);
}

// Arrays that a content or tool choice may be, each refused or accepted as a
// whole: numbers (the content has a million of them), empty objects and
// arrays, nested arrays, long strings, and lists of parts that are accepted.
const std::string& numbers_body() {
  static const std::string body = content_array("0", 1'000'000);
  return body;
}
BENCHMARK_CAPTURE(BM_PeakMemory, content_numbers, numbers_body())
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, content_empty_objects, content_array("{}"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, content_empty_arrays, content_array("[]"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, content_nested_arrays, content_array("[[[0,[]]]]"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, content_long_strings,
                  content_array('"' + std::string(64 << 10, 'x') + '"'))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, content_text_parts, content_array(R"({"type":"text","text":"a"})"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, content_positional_parts, content_array(R"([0,""])"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
// Large arrays elsewhere in a request, kept as they are read: a generic
// value, a stop list, a list of messages.
BENCHMARK_CAPTURE(BM_PeakMemory, parameters_numbers,
                  with_large_array(R"({"model":"m","messages":[],"tools":[{"type":"f","function":)"
                                   R"({"name":"n","description":"d","parameters":)",
                                   "0", 1'000'000, "}}]}"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, stop_strings,
                  with_large_array(R"({"model":"m","messages":[],"stop":)", R"("")", SIZE_MAX, "}"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, messages,
                  with_large_array(R"({"model":"m","messages":)", R"({"role":"user","content":""})",
                                   SIZE_MAX, "}"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, tool_choice_numbers,
                  with_large_array(R"({"model":"m","messages":[],"tool_choice":)", "0", SIZE_MAX,
                                   "}"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The generic value on its own: reading and writing back a 2 MiB schema-like
// value of |element| copies, and the heap it holds once read, per element.
std::string generic_array(std::string_view element) {
  return with_large_array(R"({"type":"array","items":)", element, SIZE_MAX, "}");
}

void BM_GenericRead(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto value = quellmar::json::parse(body);
    if (!value) {
      state.SkipWithError(value.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_GenericWrite(benchmark::State& state, const std::string& body) {
  const auto value = quellmar::json::parse(body);
  std::string out;
  for (auto _ : state) {
    out.clear();
    quellmar::json::write(out, *value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The heap bytes a value read from |body| holds, and the peak while reading.
void BM_GenericHeld(benchmark::State& state, const std::string& body, double elements) {
  std::size_t held = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    heap::live.store(0, std::memory_order_relaxed);
    heap::high.store(0, std::memory_order_relaxed);
    heap::counting.store(true, std::memory_order_relaxed);
    {
      auto value = quellmar::json::parse(body);
      held = heap::live.load(std::memory_order_relaxed);
      benchmark::DoNotOptimize(value);
    }
    heap::counting.store(false, std::memory_order_relaxed);
    peak = std::max(peak, heap::high.load(std::memory_order_relaxed));
  }
  state.counters["held_per_element"] = static_cast<double>(held) / elements;
  state.counters["held_per_body"] = static_cast<double>(held) / static_cast<double>(body.size());
  state.counters["peak_per_body"] = static_cast<double>(peak) / static_cast<double>(body.size());
}

const std::string& generic_numbers() {
  static const std::string body = generic_array("12");
  return body;
}
const std::string& generic_members() {
  static const std::string body = generic_array(R"({"type":"string","minLength":1})");
  return body;
}
BENCHMARK_CAPTURE(BM_GenericRead, numbers, generic_numbers())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenericRead, objects, generic_members())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenericWrite, numbers, generic_numbers())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenericWrite, objects, generic_members())->Unit(benchmark::kMillisecond);
// Elements are values: each number; each object and its two member values.
BENCHMARK_CAPTURE(BM_GenericHeld, numbers, generic_numbers(),
                  static_cast<double>(generic_numbers().size()) / 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_GenericHeld, objects, generic_members(),
                  static_cast<double>(generic_members().size()) / 32 * 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
