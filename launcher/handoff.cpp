// Placeholder: until the hand-off exists the launcher ends where the
// application would start.
#include <cstdio>
#include <cstdlib>

#include "launcher/launcher.h"
void handOffToApplication(int, char **, char **, char *, char *) {
  std::fflush(stdout);
  std::exit(0);
}
