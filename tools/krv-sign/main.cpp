// SPDX-License-Identifier: ISC
// krv-sign: writes and checks the signature file of an installation, with the
// launcher's own walk, classification and signatures.
#include <algorithm>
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
      exitUsage(options.usageProblem);
    case Parse::run:
      break;
  }
  std::vector<ReleaseKey> releaseKeys;
  reportInstallation(options.dir);
  if (options.check) reportMetricsTo(options.prometheusFile);
  if (options.check) releaseKeys = releaseKeysFor(options);
  Installation installation = locate(options.dir);
  reportInstallation(installation.resolved);
  // Signing lists every regular file and a check decides them all, links too.
  std::vector<SweepEntry> entries = walkInstallation(installation, WalkScope::everyEntry);
  static krvsignode *table[kSignatureBuckets];
  std::vector<unsigned char> signatureBytes;
  if (options.check && !loadForCheck(installation, table, signatureBytes)) {
    if (options.prometheusFile != nullptr) {
      writeMetricsFile(options.prometheusFile, {{}, ReleaseReport{}, StateReport{}, kExitFail});
    }
    return kExitFail;
  }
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
  // What the trees' walk never sees: the rest of DIR, and all of it for a state.
  std::vector<InventoryEntry> rest = inventory(installation, options.stateFile != nullptr);
  std::vector<Finding> findings = checkFindings(installation, entries, outcomes, whole, order, table);
  std::vector<Finding> outside = outsideFindings(installation, rest);
  findings.insert(findings.end(), outside.begin(), outside.end());
  std::stable_sort(findings.begin(), findings.end(),
                   [](const Finding &a, const Finding &b) { return a.path < b.path; });
  std::vector<StateChange> changes;
  StateReport state = compareState(options, installation, rest, entries, whole, changes);
  return reportCheck(installation, options, findings, changes, staleCopies(installation), release,
                     state);
}
