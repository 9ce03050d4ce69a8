// SPDX-License-Identifier: ISC
// Timing lines between the start-up stages.
#include <cstdio>
#include <ctime>

#include "common/common.h"

void printTimingLine(const char *format) {
  if (!debugEnabled) return;  // the clock is not read for them at level 0
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf(format, static_cast<int>(now.tv_sec & 0x7fffffff));
}
