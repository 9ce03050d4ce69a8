// SPDX-License-Identifier: ISC
// The entry script: read into a sealed memory copy and checked before the
// interpreter exists. Perl compiles the copy under the script's own name.
#include <limits.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/verified_internal.h"

namespace verifiedload {

namespace {

char entryScriptPath[PATH_MAX];  // set when the script runs from its memory copy
char entryScriptSource[32];
int entryScriptCopy = -1;  // our descriptor of that copy, until Perl has its own

}  // namespace

const char *verifiedEntryScript(const char *script) {
  Lookup found = lookUp(script, Reach::anywhere);
  if (found.verdict == Verdict::endLoad) refuseUnreadable(script);
  if (found.verdict == Verdict::system) {
    close(found.fd);
    return script;
  }
  entryScriptCopy = checkedCopy(found.fd, found.shown);
  std::snprintf(entryScriptPath, sizeof entryScriptPath, "%s", script);
  std::snprintf(entryScriptSource, sizeof entryScriptSource, "/proc/self/fd/%d", entryScriptCopy);
  return entryScriptSource;
}

void nameEntryScript(pTHX) {
  if (entryScriptPath[0] != '\0') {
    // The script is read from its copy but keeps its name: $0, __FILE__,
    // warn and die show the real path.
    Safefree(PL_origfilename);
    PL_origfilename = savepv(entryScriptPath);
    CopFILE_free(PL_curcop);
    CopFILE_set(PL_curcop, entryScriptPath);
  }
  // Perl opened the script before it called here and reads it through a
  // descriptor of its own, closed once it has read the script (kept by DATA
  // when there is one, as under perl).
  if (entryScriptCopy >= 0) {
    close(entryScriptCopy);
    entryScriptCopy = -1;
  }
}

}  // namespace verifiedload
