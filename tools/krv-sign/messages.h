// SPDX-License-Identifier: ISC
// What krv-sign prints, byte for byte: the tool prints these and the tests
// build their expectations from them. Each text holds exactly what reaches
// its stream, the line feed included; a text with values is a printf format.
// The manual page and the README quote them, and a test reads them there.
#pragma once

// The command line.
inline constexpr char kUsage[] =
    "usage: krv-sign [-v] [-j N] DIR\n"
    "       krv-sign --check [--format=human|jsonl|prometheus] [--release-key FILE]\n"
    "                [--state FILE [--exclude PATTERN]...] [--prometheus-file FILE]\n"
    "                [-v] [-j N] DIR\n"
    "       krv-sign --accept --state FILE [--exclude PATTERN]... [-j N] DIR\n"
    "       krv-sign --help | --version\n"
    "\n"
    "Writes DIR/krv.sig: one signature for each regular file under DIR/lib64\n"
    "and DIR/bin, in the order of their paths: the plain Perl sources and shared\n"
    "objects the launcher requires to be listed, and every other file the\n"
    "application may load.\n"
    "\n"
    "  --check          change nothing; report every file that fails, and why\n"
    "  --format=human   with --check: the files that fail, then a summary (the default)\n"
    "  --format=jsonl   with --check: one JSON object per checked file, then a summary\n"
    "  --format=prometheus\n"
    "                   with --check: the summary as Prometheus metrics\n"
    "  --release-key FILE\n"
    "                   with --check: verify DIR/krv.sig.minisig with the minisign public\n"
    "                   keys in FILE instead of the keys built in\n"
    "  --state FILE     with --check: also report each file of DIR added, removed or\n"
    "                   changed since the state accepted in FILE; the first check records it\n"
    "  --exclude PATTERN\n"
    "                   with --state: leave paths below DIR that match PATTERN out of it\n"
    "  --accept         check, and when all else passes, accept DIR as it is into the state\n"
    "  --prometheus-file FILE\n"
    "                   with --check: also replace FILE with the metrics, when its folder\n"
    "                   exists\n"
    "  -v               list each file with its class\n"
    "  -j N             hash on N threads (default: one per processor this process may use)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 all files pass, 1 some file fails, 2 usage error or unusable DIR.\n";
// A usage error: the fault, on one line before the usage. Argument: one of
// the texts below.
inline constexpr char kUsageFault[] = "krv-sign: %s\n";
// Argument: the option as given.
inline constexpr char kUsageUnknownOption[] = "unknown option '%s'";
inline constexpr char kUsageUnknownFormat[] =
    "unknown form '%s' (--format=human, --format=jsonl or --format=prometheus)";
// Argument: the largest number of threads.
inline constexpr char kUsageJobsMissing[] = "-j needs a number of threads from 1 to %u";
// Arguments: what was given, the largest number of threads.
inline constexpr char kUsageJobsBad[] = "-j '%s': not a number of threads from 1 to %u";
// Argument: the option.
inline constexpr char kUsageValueMissing[] = "%s needs a value";
inline constexpr char kUsageNeedsCheck[] = "%s is for --check";
// Argument: the argument after DIR.
inline constexpr char kUsageExtraArgument[] = "unexpected argument '%s' after DIR";
inline constexpr char kUsageEmptyArgument[] = "an empty argument is not a DIR";
inline constexpr char kUsageNoDir[] = "DIR is needed";
inline constexpr char kUsageAcceptNeedsState[] = "--accept needs --state FILE";
inline constexpr char kUsageExcludeNeedsState[] = "--exclude is for --state";
// Argument: the project's version.
inline constexpr char kVersion[] = "krv-sign %s\n";

// A run that cannot be done, on standard error. Arguments: what cannot be
// used (a path, or one of the texts below), the system's text.
inline constexpr char kUnusable[] = "krv-sign: %s: %s\n";
inline constexpr char kHashing[] = "hashing";
// Argument: DIR, here and in kCannotFlush.
inline constexpr char kCannotCreateTemporary[] = "cannot create a temporary file in %s";
// Argument: DIR/krv.sig.
inline constexpr char kCannotWrite[] = "cannot write %s";
inline constexpr char kCannotFlush[] = "cannot flush %s to disk";
// Argument: DIR/krv.sig.minisig.
inline constexpr char kCannotRemoveStale[] = "cannot remove %s, which no longer matches";
// Arguments: the key file, what is wrong with it.
inline constexpr char kNotAKeyFile[] = "krv-sign: %s: not a minisign public key file (%s)\n";

// Progress on a terminal, on standard error, each line over the one before.
// Arguments: files hashed, files in all, megabytes hashed, megabytes in all.
inline constexpr char kProgress[] = "\rkrv-sign: %zu/%zu files, %.1f/%.1f MB";

// -v: Arguments: the class, padded, and the path.
inline constexpr char kListed[] = "%-15s %s\n";

// Signing. Arguments: the path, why it fails (on standard error).
inline constexpr char kSigningFileFails[] = "krv-sign: %s: %s\n";
// Arguments: the count, DIR/krv.sig.
inline constexpr char kSigningFailed[] = "krv-sign: %zu failing files; %s left as it was\n";
// Argument: DIR, twice.
inline constexpr char kNothingMustBeListed[] =
    "krv-sign: warning: %s/lib64 and %s/bin hold no file that must be listed\n";
// Arguments: files listed, bytes hashed, seconds, kStaleReleaseRemoved or "".
inline constexpr char kSigned[] =
    "krv-sign: listed %zu files, hashed %llu bytes in %.2f seconds%s\n";
// Arguments: DIR/krv.sig.minisig, "krv.sig".
inline constexpr char kStaleReleaseRemoved[] = "; removed %s, which signed the previous %s";

// Why a file fails. Argument of kUnreadable: the system's text.
inline constexpr char kNotListed[] = "not listed";
inline constexpr char kUnreadable[] = "unreadable (%s)";
inline constexpr char kUnreadableOutOfMemory[] = "unreadable (out of memory)";
inline constexpr char kCannotBeHashed[] = "cannot be hashed";
inline constexpr char kOthersMayChange[] = "which others may change";
inline constexpr char kRefusedWhenLoaded[] = "refused when loaded";
// The class of a link, and of a folder, beside those of the launcher's classification.
inline constexpr char kLinkClass[] = "link";
inline constexpr char kFolderClass[] = "folder";
// Argument: the system's text.
inline constexpr char kUnreadableFolder[] = "unreadable folder (%s), whose files go unchecked";
inline constexpr char kOutsideTheTrees[] =
    "outside lib64 and bin, where no signature can list it";

// The check in its human form: only the files that fail, then the summary.
// Arguments: the path, why.
inline constexpr char kCheckFails[] = "%s: %s\n";
inline constexpr char kCheckFailsWhenLoaded[] = "%s: %s (refused when loaded)\n";
// Arguments: the link, where it leads, why.
inline constexpr char kCheckLinkFails[] = "%s: link to %s, %s (refused when loaded)\n";
// Arguments: DIR/krv.sig, why (the system's text or kShortRead).
inline constexpr char kCannotLoad[] = "%s: cannot be loaded (%s)\n";
inline constexpr char kShortRead[] = "short read: its size is not a multiple of 65 bytes";
// Arguments: files checked, files failed, bytes hashed, seconds.
inline constexpr char kChecked[] =
    "krv-sign: checked %zu files, %zu failed, hashed %llu bytes in %.2f seconds\n";

// With --state, after the files that fail: each entry of DIR added, removed
// or changed since the accepted state. Arguments: the path, and of a change
// what changed ("digest, mode").
inline constexpr char kStateAdded[] = "%s: added since the accepted state\n";
inline constexpr char kStateRemoved[] = "%s: removed since the accepted state\n";
inline constexpr char kStateChanged[] = "%s: changed since the accepted state (%s)\n";
// A bundle's copy of the launcher or runtime library that krv-bundle --force
// would refresh: no failure. Arguments: the path, the installed copy.
inline constexpr char kStaleCopy[] =
    "%s: note: differs from the installed %s (krv-bundle --force refreshes it)\n";
// The state's line, before the summary. Arguments: the state file, then DIR
// and the count of entries, or the counts and the time it was accepted.
inline constexpr char kStateRecorded[] =
    "krv-sign: %s: no accepted state; recorded the state of %s, %zu entries\n";
inline constexpr char kStateNotRecorded[] =
    "krv-sign: %s: no accepted state; none recorded while the check fails\n";
inline constexpr char kStateAccepted[] = "krv-sign: %s: accepted the state of %s, %zu entries\n";
inline constexpr char kStateNotAccepted[] =
    "krv-sign: %s: the state is not accepted while the check fails\n";
inline constexpr char kStateCompared[] =
    "krv-sign: %s: %zu added, %zu removed, %zu changed since the state accepted %s\n";
// A state that cannot be used (exit status 2). Arguments: the state file, why.
inline constexpr char kStateDamaged[] = "krv-sign: %s: damaged state (%s)\n";
inline constexpr char kStateNotRootOnly[] = "not a regular file that only root can change";
inline constexpr char kStateTooLarge[] = "larger than 1 GiB";
inline constexpr char kStateCut[] = "cut short";
inline constexpr char kStateUnknownVersion[] = "of an unknown version";
// Argument: the installation it is of.
inline constexpr char kStateOtherInstallation[] = "the state of %s";
// Argument: the line's number.
inline constexpr char kStateBadLineNumber[] = "line %zu is not a state record";
inline constexpr char kStateBadLine[] = "a record that is not a state record";
// Argument: the state file.
inline constexpr char kStateRootOnly[] = "krv-sign: %s: the state is written only by root\n";

// The release signature's line, before the summary. Arguments:
// DIR/krv.sig.minisig, then one of the phrases below, then kReleaseKeyId
// once the signature was read, or "".
inline constexpr char kReleaseUnconfigured[] =
    "%s: release signature not checked (no release key configured)\n";
inline constexpr char kReleaseLine[] = "%s: release signature %s%s\n";
// Argument: the key id as minisign shows it.
inline constexpr char kReleaseKeyId[] = ", key ID %s";
inline constexpr char kReleaseValid[] = "valid";
// Argument: the system's text.
inline constexpr char kReleaseUnreadable[] = "unreadable (%s)";
// Argument: what is wrong with it.
inline constexpr char kReleaseMalformed[] = "malformed (%s)";
inline constexpr char kReleaseUnknownKey[] = "by a key that is not a release key";
// Argument: "krv.sig".
inline constexpr char kReleaseNotMatching[] = "does not match %s";
inline constexpr char kReleaseCommentAltered[] = "has a trusted comment that is not the one signed";

// The JSON lines' values: each file's verdict, the release signature's, and
// the error of a usage error and of a check without any release key.
inline constexpr char kVerdictOk[] = "ok";
inline constexpr char kVerdictNotListed[] = "not listed";
inline constexpr char kVerdictUnreadable[] = "unreadable";
inline constexpr char kVerdictRefused[] = "refused";
inline constexpr char kReleaseVerdictValid[] = "valid";
inline constexpr char kReleaseVerdictUnreadable[] = "unreadable";
inline constexpr char kReleaseVerdictMalformed[] = "malformed";
inline constexpr char kReleaseVerdictUnknownKey[] = "unknown key";
inline constexpr char kReleaseVerdictNotMatching[] = "not matching";
inline constexpr char kReleaseVerdictCommentAltered[] = "comment altered";
inline constexpr char kReleaseVerdictNotChecked[] = "not checked";
inline constexpr char kNoReleaseKey[] = "no release key configured";
inline constexpr char kUsageError[] = "usage";
inline constexpr char kStateDamagedError[] = "damaged state";
inline constexpr char kStateRootOnlyError[] = "the state is written only by root";
// A state line's verdict, and the outcome of the summary's state object.
inline constexpr char kStateVerdictAdded[] = "added";
inline constexpr char kStateVerdictRemoved[] = "removed";
inline constexpr char kStateVerdictChanged[] = "changed";
inline constexpr char kStaleCopyNote[] = "differs from the installed copy";
