// Process entry of quellmar.
#include "app/args.hpp"

int main(int argc, char** argv) {
  const auto args = quellmar::app::parse_args(argc, argv);
  if (!args) {
    return quellmar::app::finish(args.error());
  }
  // TODO: the start-up sequence (configuration, logging, server) follows the
  // command line once those modules are wired in.
  return 0;
}
