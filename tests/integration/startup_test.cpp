// Start-up of the server: its INFO line and the failures that end the process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/proxy_process.hpp"

namespace quellmar::integration {
namespace {

// A socket listening on a loopback port for as long as it lives.
class Listener {
 public:
  // sin_port stays 0 from the value-initialisation, so bind takes a free port chosen by the
  // kernel, and getsockname reads it back.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { ::close(fd_); }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(StartupTest, LogsTheAddressItServesOn) {
  // Empty settings: every configuration key keeps its default.
  auto proxy = ProxyProcess::start({});
  ASSERT_TRUE(proxy.has_value()) << proxy.error();
  EXPECT_NE(proxy->output().find(
                fmt::format("Starting QUELLMAR proxy server on 127.0.0.1:{}", proxy->port())),
            std::string::npos)
      << proxy->output();
}

TEST(StartupTest, APortInUseEndsStartUpAfterTheInfoLine) {
  // Held listening for the whole test, so the proxy's own bind on this port fails.
  const Listener taken;
  const auto outcome = ProxyProcess::run_to_exit(proxy_config({}, taken.port()));

  // The INFO line is written before the bind, so the exit status of 1 comes after it.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(
      outcome.out.find(fmt::format("Starting QUELLMAR proxy server on 127.0.0.1:{}", taken.port())),
      std::string::npos)
      << outcome.out;
  // 98 is the Linux errno for an address already in use.
  EXPECT_TRUE(outcome.err.starts_with("Error: Io(Os { code: 98, kind: AddrInUse")) << outcome.err;
}

TEST(StartupTest, ABindAddressThatIsNoSocketAddressEndsStartUp) {
  // A host name, an address without a port and a bracketed IPv6 address without a port all fail to
  // parse as a socket address.
  for (const std::string bind : {"localhost:8080", "127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(bind);
    const auto outcome = ProxyProcess::run_to_exit(fmt::format("server:\n  bind: \"{}\"\n", bind));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err,
              "Error: Config(Validation(\"Invalid bind address: invalid socket address "
              "syntax\"))\n");
    // Validation fails before the server starts, so the INFO line is never written.
    EXPECT_EQ(outcome.out.find("Starting QUELLMAR proxy server"), std::string::npos);
  }
}

}  // namespace
}  // namespace quellmar::integration
