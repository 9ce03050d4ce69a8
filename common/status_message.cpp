// SPDX-License-Identifier: ISC
// Status messages: each one overwrites the start of the status file while
// status reporting is on. Every stage writes them, so they live at the bottom.
#include <cstdio>

#include "common/common.h"
#include "common/messages.h"

int writeStatus(const char *text) {
  if (statusFile == nullptr || updatestatus == 0) return 0;
  std::rewind(statusFile);
  std::fputs(text, statusFile);
  std::fflush(statusFile);
  if (debugEnabled >= 2) std::printf(kTraceStatusWrite, text);
  return 1;
}
