// Calls RunPerl as the launcher's hand-off does but without the launcher, so
// that nothing is verified: the benchmark's baseline for loading modules.
//
//   krv-bench-perl SCRIPT [ARG]...
#include <vector>

#include "runtime/runperl.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::vector<char *> arguments = {argv[1], argv[1]};
  for (int i = 2; i < argc; ++i) arguments.push_back(argv[i]);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char *env[] = {path, nullptr};
  return RunPerl(count, arguments.data(), env);
}
