// SPDX-License-Identifier: ISC
// Calls RunPerl the way the launcher's hand-off does, without the launcher's
// other stages, and reports on standard error what came back.
//
//   runperl-driver [-e NAME=VALUE]... [-t TOKEN] [-c DIR] [-s START] [-2] [-k] SCRIPT [ARG]...
//
// The application gets argv = {SCRIPT, SCRIPT, "--run" TOKEN, "--localCmdDir=" DIR,
// "--starttime=" START, ARG...} and env = the -e entries, each string allocated on
// its own as the launcher's are. Afterwards standard output is pointed at
// /dev/null, as the launcher reopens it, so output the library left unflushed is
// lost rather than written late. -2 calls RunPerl a second time. -k raises
// SIGUSR1 once RunPerl has returned, and reports if the process lives on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/runperl.h"

namespace {

char *own(const std::string &text) { return strdup(text.c_str()); }

std::vector<std::string> snapshot(char **list) {
  std::vector<std::string> entries;
  for (char **entry = list; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> env;
  std::string token(64, 'a');
  std::string localCmdDir = "/";
  std::string startTime = "1766275200";
  bool twice = false;
  bool raiseSignal = false;
  for (int option; (option = getopt(argc, argv, "+e:t:c:s:2k")) != -1;) {
    switch (option) {
      case 'e':
        env.push_back(own(optarg));
        break;
      case 't':
        token = optarg;
        break;
      case 'c':
        localCmdDir = optarg;
        break;
      case 's':
        startTime = optarg;
        break;
      case '2':
        twice = true;
        break;
      case 'k':
        raiseSignal = true;
        break;
      default:
        return 2;
    }
  }
  if (optind >= argc) return 2;
  env.push_back(nullptr);
  std::vector<char *> myargv = {own(argv[optind]), own(argv[optind]), own("--run" + token),
                                own("--localCmdDir=" + localCmdDir),
                                own("--starttime=" + startTime)};
  for (int i = optind + 1; i < argc; ++i) myargv.push_back(own(argv[i]));
  int myargc = static_cast<int>(myargv.size());
  myargv.push_back(nullptr);

  char **environmentBefore = environ;
  std::vector<std::string> entriesBefore = snapshot(environ);
  std::fflush(stdout);
  int status = RunPerl(myargc, myargv.data(), env.data());
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, 1) < 0) return 3;

  std::fprintf(stderr, "RunPerl returned %d\n", status);
  bool unchanged = environ == environmentBefore && snapshot(environ) == entriesBefore;
  std::fprintf(stderr, "process environment %s\n", unchanged ? "unchanged" : "changed");
  if (raiseSignal) {
    raise(SIGUSR1);
    std::fprintf(stderr, "SIGUSR1 did not end the process\n");
  }
  if (twice) {
    std::fprintf(stderr, "second RunPerl returned %d\n",
                 RunPerl(myargc, myargv.data(), env.data()));
  }
  for (char *entry : myargv) std::free(entry);
  for (char *entry : env) std::free(entry);
  return 0;
}
