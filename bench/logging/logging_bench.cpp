// The cost of an event: refused by the filter (before any formatting), and
// written as a console line (to /dev/null), with and without the file output.
#include <fcntl.h>

#include <benchmark/benchmark.h>

#include "logging/detail/line.hpp"
#include "logging/detail/sink.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"

namespace quellmar::logging {
namespace {

// Installs the sink of |filter| with its console (and file, when asked) on
// /dev/null.
void install_on_dev_null(std::string_view filter, bool with_file = false) {
  static const int dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sink = detail::build_sink(
      filter, with_file ? std::optional<std::filesystem::path>("/dev/null") : std::nullopt,
      dev_null);
  detail::install(*std::move(sink));
}

void BM_FilteredOutByLevel(benchmark::State& state) {
  install_on_dev_null("info");
  for (auto _ : state) {
    debug("quellmar::intent", "Intent: {} (confidence {})", "SHELL", 0.9f);
  }
}
BENCHMARK(BM_FilteredOutByLevel);

// The level passes the quick check, so the target decides.
void BM_FilteredOutByTarget(benchmark::State& state) {
  install_on_dev_null("warn,quellmar::config=info,quellmar::server=info,quellmar::llm=debug");
  for (auto _ : state) {
    debug("quellmar::intent", "Intent: {} (confidence {})", "SHELL", 0.9f);
  }
}
BENCHMARK(BM_FilteredOutByTarget);

void BM_ConsoleLine(benchmark::State& state) {
  install_on_dev_null("info");
  std::uint64_t request = 0;
  for (auto _ : state) {
    info("quellmar::server", "Request {} routed to {}", ++request, "local_only");
  }
}
BENCHMARK(BM_ConsoleLine);
BENCHMARK(BM_ConsoleLine)->Threads(4);

void BM_ConsoleAndFileLine(benchmark::State& state) {
  if (state.thread_index() == 0) {
    install_on_dev_null("info", true);
  }
  std::uint64_t request = 0;
  for (auto _ : state) {
    info("quellmar::server", "Request {} routed to {}", ++request, "local_only");
  }
  if (state.thread_index() == 0) {
    flush_logging();
  }
}
BENCHMARK(BM_ConsoleAndFileLine);

void BM_FormatLine(benchmark::State& state) {
  const detail::Timestamp time = detail::read_system_clock();
  std::string line;
  for (auto _ : state) {
    line.clear();
    detail::append_line(
        line, {time, Level::Info, 7, "quellmar::server", "Request 12345 routed to local_only"},
        true);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatLine);

}  // namespace
}  // namespace quellmar::logging
