// The mock server as a process of its own, for tests that spawn the real
// program against it:
//
//   quellmar_mock_server [--port N] SCRIPT
//
// SCRIPT is a file in the format of mock_script.hpp, or "-" for standard
// input. Once listening it prints "listening 127.0.0.1:<port>" and a line
// feed on standard output, then serves until it is killed. A GET of
// "/__mock/requests" gives the requests received so far as JSON.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "support/mock_script.hpp"
#include "support/mock_server.hpp"

namespace {

int usage() {
  std::fputs("usage: quellmar_mock_server [--port N] SCRIPT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--port" && i + 1 < argc) {
      try {
        port = std::stoul(argv[++i]);
      } catch (const std::exception&) {
        return usage();
      }
      if (port > 65535) {
        return usage();
      }
    } else if (script_path.empty()) {
      script_path = argument;
    } else {
      return usage();
    }
  }
  if (script_path.empty()) {
    return usage();
  }

  std::string text;
  if (script_path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    std::ifstream file(script_path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "quellmar_mock_server: cannot read %s\n", script_path.c_str());
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(file), {});
  }
  auto script = quellmar::mock::parse_script(text);
  if (!script) {
    std::fprintf(stderr, "quellmar_mock_server: %s\n", script.error().c_str());
    return 1;
  }

  try {
    quellmar::mock::Server server(quellmar::mock::script_handler(std::move(*script)),
                                  static_cast<std::uint16_t>(port));
    std::printf("listening 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    for (;;) {
      pause();  // until a signal ends the process
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quellmar_mock_server: %s\n", e.what());
    return 1;
  }
}
