// SPDX-License-Identifier: ISC
// krv-bench: the start benchmark over a generated tree, or with --program a
// real Perl program bundled and run against the system's perl.
//
//   krv-bench [--profile typical|large|onegig|tiny] [--rounds N] [--loading-rounds N]
//             [--dir DIR] [--keep] [--timeline FILE.svg]
//   krv-bench --program SCRIPT [--rounds N] [--dir DIR] [--keep] [--bundler PATH] [-- ARGS...]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench.h"

namespace {

bool parseStartOptions(int argc, char **argv, StartOptions &options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    bool more = i + 1 < argc;
    if (option == "--profile" && more) options.profileName = argv[++i];
    else if ((option == "--rounds" || option == "--runs") && more) options.rounds = std::max(1, std::atoi(argv[++i]));
    else if (option == "--loading-rounds" && more) options.loadingRounds = std::max(1, std::atoi(argv[++i]));
    else if (option == "--dir" && more) options.dir = argv[++i];
    else if (option == "--timeline" && more) options.timelineFile = argv[++i];
    else if (option == "--keep") options.keep = true;
    else return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "--program") == 0) return programBenchmark(argc, argv);
  StartOptions options;
  if (!parseStartOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: krv-bench [--profile typical|large|onegig|tiny] [--rounds N] "
                         "[--loading-rounds N] [--dir DIR] [--keep] [--timeline FILE.svg]\n");
    return 2;
  }
  return startBenchmark(options);
}
