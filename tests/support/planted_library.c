// SPDX-License-Identifier: ISC
/* Test-only: a library named like a system library, planted where a launcher
   must never look for one. It passes every symbol on to the system's own
   library (a filter, so a launcher that loads it still runs) and, once
   loaded, leaves an empty file NAME.ran beside itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void leaveMark(void) {
  Dl_info info;
  if (dladdr((void *)leaveMark, &info) == 0 || info.dli_fname == NULL) return;
  char mark[4096];
  snprintf(mark, sizeof mark, "%s.ran", info.dli_fname);
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
