#include "platform/asio/one_thread.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace quellmar::asio_support {
namespace {

namespace asio = boost::asio;

// one_thread_loop reads the concurrency hint from asio::detail::scheduler,
// which Boost does not promise to keep. These cases fail when an upgrade
// changes what it reads: a loop of one thread no longer seen as one would
// only cost a strand, but a loop of many seen as one would run a connection's
// work on two threads at once.
TEST(OneThreadLoop, TellsALoopMadeForOneThreadFromEveryOtherExecutor) {
  asio::io_context one_thread(1);
  asio::io_context default_hint;
  asio::io_context two_threads(2);
  asio::thread_pool pool(1);

  EXPECT_EQ(one_thread_loop(one_thread.get_executor()), &one_thread);
  EXPECT_EQ(one_thread_loop(default_hint.get_executor()), nullptr);
  EXPECT_EQ(one_thread_loop(two_threads.get_executor()), nullptr);
  // A strand's executor is not the loop's, even on a loop of one thread.
  EXPECT_EQ(one_thread_loop(asio::make_strand(one_thread)), nullptr);
  EXPECT_EQ(one_thread_loop(pool.get_executor()), nullptr);
  EXPECT_EQ(one_thread_loop(asio::any_io_executor()), nullptr);
  pool.join();
}

// The server and the upstream client take the runtime's loops without a
// strand: each must be seen as a loop of one thread.
TEST(OneThreadLoop, SeesEveryLoopOfTheRuntime) {
  auto runtime = runtime::Runtime::start(2);
  ASSERT_TRUE(runtime.has_value());
  for (const asio::any_io_executor& executor : runtime->executors()) {
    EXPECT_NE(one_thread_loop(executor), nullptr);
  }
  EXPECT_EQ(one_thread_loop(runtime->executor()), &runtime->context());
}

}  // namespace
}  // namespace quellmar::asio_support
