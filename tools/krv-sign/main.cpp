// SPDX-License-Identifier: ISC
// krv-sign: writes and checks the signature file of an installation, with the
// launcher's own walk, classification and signatures.
#include <csignal>
#include <cstdio>

#include "krv_settings.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

int main(int argc, char **argv) {
  // A reader that goes away must not end the run before krv.sig is replaced:
  // writes to it fail instead, and the work goes on.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  Parse parse = parseArguments(argc, argv, &options);
  startReport(options.reporter);
  switch (parse) {
    case Parse::help:
      std::fputs(kUsage, stdout);
      return kExitPass;
    case Parse::version:
      std::printf(kVersion, KRV_VERSION);
      return kExitPass;
    case Parse::usage:
      exitUsage();
    case Parse::run:
      break;
  }
  std::vector<ReleaseKey> releaseKeys;
  if (options.check) releaseKeys = releaseKeysFor(options);
  Installation installation = locate(options.dir);
  // Signing lists every regular file and a check decides them all, links too.
  std::vector<SweepEntry> entries = walkInstallation(installation, WalkScope::everyEntry);
  static krvsignode *table[kSignatureBuckets];
  std::vector<unsigned char> signatureBytes;
  if (options.check && !loadForCheck(installation, table, signatureBytes)) return kExitFail;
  ReleaseReport release;
  if (options.check) {
    bool configured = options.releaseKeyFile != nullptr || !builtInReleaseKeyLines().empty();
    release = verifyReleaseSignature(installation, releaseKeys, configured, signatureBytes);
  }
  unsigned jobs = options.jobs != 0 ? options.jobs : affinityProcessorCount();
  std::vector<HashOutcome> outcomes = hashAll(entries, jobs);
  std::vector<std::size_t> order = inPathOrder(installation, entries);
  if (options.verbose) listClasses(installation, entries, outcomes, order);
  std::vector<HashOutcome> whole = everyRegularFile(entries, outcomes, jobs);
  if (!options.check) return sign(installation, entries, outcomes, whole, order);
  return reportCheck(checkFindings(installation, entries, outcomes, whole, order, table), release);
}
