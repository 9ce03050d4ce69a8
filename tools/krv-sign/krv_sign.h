// SPDX-License-Identifier: ISC
// krv-sign's rooms: the command line, the walk and its listing, hashing with
// progress, signing, the replacement of krv.sig, the check, the release
// signature, and the report, whose form the command line chooses once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "integrity/integrity.h"

// The exit statuses are a contract: never a count of failures.
inline constexpr int kExitPass = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitUsage = 2;

/// What printf would print for format and its values.
[[nodiscard]] std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- The report: every line of a check, and the closing word of a run that
// cannot be done, goes through the form the command line chose.

struct Tally {
  std::size_t files = 0;  // listed (signing) or checked (checking)
  std::size_t failed = 0;
  std::uint64_t bytes = 0;
};

// What the launch makes of one entry of the trees: the sweep's verdict on a
// file it requires to be listed, and verified loading's on every other
// regular file (hashed whole) and on a link out of DIR.
struct Finding {
  std::string path;         // as the user named DIR
  const char *label;        // the class
  const char *verdict;      // kVerdictOk, kVerdictNotListed, kVerdictUnreadable or kVerdictRefused
  std::string error{};      // the system's text, when there is one
  std::string problem{};    // why it fails, in words; "" when it passes
  std::string target{};     // where a link leads
  bool whenLoaded = false;  // only loading refuses it
  std::uint64_t bytes = 0;
};

// The release signature's verdict, once a check has made one: with keys, of
// DIR/krv.sig.minisig over the bytes the table came from; with none, only that
// a signature there went unchecked.
struct ReleaseReport {
  bool checked = false;       // there were keys to check it with
  bool unconfigured = false;  // no key at all, and a signature there
  std::string path;           // DIR/krv.sig.minisig as the user named DIR
  ReleaseCheck check;
};

// ---- The state of DIR as last accepted, when the check is given one.

// An entry of DIR as the state holds it.
struct StateRecord {
  std::string type;  // "file", "folder", "link", ...
  std::uint64_t size = 0;
  unsigned uid = 0, gid = 0, mode = 0;
  std::string digest, target;
};

enum class StateOutcome { compared, recorded, notRecorded, accepted, notAccepted };

struct StateReport {
  bool used = false;   // --state
  bool found = false;  // a state was there to compare with
  StateOutcome outcome = StateOutcome::compared;
  std::string file, shownFile;
  std::vector<std::string> exclusions;
  std::map<std::string, StateRecord> current;  // by path below DIR ("." for DIR)
  std::size_t entries = 0, added = 0, removed = 0, changed = 0;
  std::int64_t acceptedAt = 0;            // seconds since the epoch
  std::optional<std::int64_t> lastPass;  // the last check that passed
};

// One entry of DIR added, removed or changed since the accepted state.
struct StateChange {
  std::string path;     // as the user named DIR
  const char *verdict;  // kStateVerdictAdded, kStateVerdictRemoved or kStateVerdictChanged
  std::vector<std::string> what;  // what changed: "size", "digest", ...
  bool fails = true;               // false while an acceptance takes it in
};

// Something a check says that is no failure: the path and what of it.
struct Note {
  std::string path;
  std::string installed;  // the installed copy it differs from
};

// A check's end, for its closing lines.
struct CheckSummary {
  Tally tally;
  const ReleaseReport &release;
  const StateReport &state;
  int exitStatus;
};

// One form of the report. A new form is a file that defines one, and its
// declaration and row beside kForms (arguments.cpp), where forms are chosen.
struct Reporter {
  // -v: an entry of the trees and its class.
  void (*listed)(const char *label, const std::string &path);
  // A check's verdict on one entry, in path order.
  void (*checked)(const Finding &finding);
  // With --state: an entry of DIR added, removed or changed, in path order.
  void (*changed)(const StateChange &change);
  // A note on an entry that does not fail the check.
  void (*noted)(const Note &note);
  // A check's end: its tally, the release signature, the state, the exit status.
  void (*checkDone)(const CheckSummary &summary);
  // DIR/krv.sig cannot be loaded for a check (exit status 1): its path, why.
  void (*notLoaded)(const std::string &path, const std::string &problem);
  // A run that cannot be done (exit status 2), before its message on
  // standard error: why, and the path to blame ("" when none is).
  void (*stopped)(const std::string &error, const std::string &path);
};

/// Makes reporter the run's form and starts its clock, once, before any work.
void startReport(const Reporter *reporter);

/// The run's form.
[[nodiscard]] const Reporter &report();

/// The installation the report is about: DIR as given until it is
/// resolved, then resolved (the journal's field, the metrics' label).
void reportInstallation(const std::string &installation);
[[nodiscard]] const std::string &reportedInstallation();

/// Whether the report's lines go to the journal: standard output is the
/// journal's stream, as systemd connects it for a unit.
[[nodiscard]] bool reportingToJournal();

/// One line of the report (its line feed included): on standard output, or
/// in the journal at err priority when error, else info, with the fields
/// KRV_VERDICT, KRV_PATH (when path is not "") and KRV_INSTALLATION.
void emitLine(const std::string &line, const char *verdict, const std::string &path, bool error);

/// Where a run that cannot be done also leaves its metrics (--prometheus-file).
void reportMetricsTo(const char *file);

/// The check's metrics in Prometheus's text format.
[[nodiscard]] std::string metricsText(const CheckSummary &summary);

/// Replaces file with the metrics, when the folder it is in exists (a host
/// without a collector there is left alone); a failure ends the run.
void writeMetricsFile(const char *file, const CheckSummary &summary);

/// The seconds since startReport.
[[nodiscard]] double secondsSinceStart();

/// Ends a run that cannot be done: the report's closing word (error, path),
/// then message on standard error; exit status 2.
[[noreturn]] void exitStopped(const std::string &error, const std::string &path,
                              const std::string &message);

/// exitStopped with the system's text for error, and what cannot be used in
/// the message; path names what is to blame, when a path is.
[[noreturn]] void exitUnusable(const std::string &what, int error, const std::string &path);
[[noreturn]] void exitUnusable(const std::string &path, int error);

// ---- The command line.

struct Options {
  bool check = false;
  bool verbose = false;
  const Reporter *reporter = nullptr;  // the default form, unless the line names another
  unsigned jobs = 0;  // 0: one per processor
  std::string dir;
  const char *releaseKeyFile = nullptr;  // none: the keys built in
  const char *stateFile = nullptr;       // none: no state read or written
  std::vector<std::string> exclusions;   // patterns of paths below DIR the state leaves out
  bool accept = false;                   // record DIR's state once the check passes
  const char *prometheusFile = nullptr;  // the metrics, also written there
  std::string usageProblem;              // on Parse::usage: the fault, in words
};

enum class Parse { run, help, version, usage };

/// Reads the command line into options. On usage, options->reporter is the
/// form the line asks for wherever it stands, so that its error closes in
/// that form too.
[[nodiscard]] Parse parseArguments(int argc, char **argv, Options *options);

/// Ends a command line that cannot be run: problem, then the usage, on
/// standard error (exit status 2).
[[noreturn]] void exitUsage(const std::string &problem);

// ---- The installation and its walk.

// The installation as the launcher sees it: its resolved directory with the
// "/" added, so that the trees' paths, and with them the kinds of their
// files, are exactly the launcher's.
struct Installation {
  std::string shown;     // DIR as given, for messages
  std::string resolved;  // realpath of DIR
  std::string base;      // resolved + "/"
};

/// DIR resolved; a DIR that cannot be used ends the run.
[[nodiscard]] Installation locate(const std::string &dir);

/// DIR/krv.sig, and a file named after it: as the launcher names them, and
/// as the user named DIR.
[[nodiscard]] std::string signatureFilePath(const Installation &installation,
                                            const char *suffix = "");
[[nodiscard]] std::string shownSignatureFile(const Installation &installation,
                                             const char *suffix = "");

/// The path of an entry below DIR, as the user named DIR.
[[nodiscard]] std::string shownPath(const Installation &installation, const std::string &path);

/// Every entry of DIR/lib64 and DIR/bin in walk order; a tree that cannot be
/// walked ends the run.
[[nodiscard]] std::vector<SweepEntry> walkInstallation(const Installation &installation,
                                                       WalkScope scope);

/// The indexes of entries, in the order of their shown paths.
[[nodiscard]] std::vector<std::size_t> inPathOrder(const Installation &installation,
                                                   const std::vector<SweepEntry> &entries);

[[nodiscard]] const char *classLabel(const SweepEntry &entry, const HashOutcome &outcome);

/// -v: each entry in order with its class, as the report lists them.
void listClasses(const Installation &installation, const std::vector<SweepEntry> &entries,
                 const std::vector<HashOutcome> &outcomes, const std::vector<std::size_t> &order);

/// Every entry of DIR itself, as lstat sees it, each walked once, without
/// the two trees unless trees. A DIR that cannot be walked ends the run.
struct InventoryEntry {
  std::string relative;  // below DIR; "." for DIR
  std::string path;      // as the walk reached it
  bool inTrees = false;  // lib64 or bin, or below them
  bool known = false;    // its status could be read
  struct stat status {};
  int error = 0;       // a folder that cannot be read
  std::string target;  // where a link leads
};
[[nodiscard]] std::vector<InventoryEntry> inventory(const Installation &installation, bool trees);

/// The files of DIR outside the two trees that loading would refuse: named
/// as Perl sources or shared objects, which no signature file can list.
[[nodiscard]] std::vector<Finding> outsideFindings(const Installation &installation,
                                                   const std::vector<InventoryEntry> &entries);

// ---- Hashing.

/// Hashes every entry on `jobs` threads; shows progress on a terminal only.
[[nodiscard]] std::vector<HashOutcome> hashAll(const std::vector<SweepEntry> &entries,
                                               unsigned jobs);

/// The outcomes with every other regular file and every encrypted source
/// hashed whole: the runtime checks whatever the application loads from the
/// installation, not only what the sweep requires.
[[nodiscard]] std::vector<HashOutcome> everyRegularFile(const std::vector<SweepEntry> &entries,
                                                        const std::vector<HashOutcome> &outcomes,
                                                        unsigned jobs);

/// Why a file's signature could not be had, or "" when it could.
[[nodiscard]] std::string failureReason(const HashOutcome &outcome);

// ---- Signing.

/// Writes DIR/krv.sig from listed (every regular file hashed) in order;
/// outcomes as the launcher's rule has them, for the warning. Returns the
/// exit status.
[[nodiscard]] int sign(const Installation &installation, const std::vector<SweepEntry> &entries,
                       const std::vector<HashOutcome> &outcomes,
                       const std::vector<HashOutcome> &listed,
                       const std::vector<std::size_t> &order);

// ---- The replacement of krv.sig.

/// Replaces DIR/krv.sig with content; a failure ends the run, the old file as it was.
void replaceSignatureFile(const Installation &installation, const std::string &content);

/// The bytes of DIR/krv.sig as it is, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::vector<unsigned char>> currentSignatureFile(
    const Installation &installation);

/// Once the new krv.sig is in place: removes DIR/krv.sig.minisig unless
/// krv.sig came out byte for byte as before. Returns what the summary says of it.
[[nodiscard]] std::string removeStaleReleaseSignature(
    const Installation &installation, const std::optional<std::vector<unsigned char>> &previous,
    const std::string &content);

// ---- The check.

/// Loads DIR/krv.sig into table from bytes, which the release signature is
/// then checked over; false, reported, when the launcher would refuse it.
[[nodiscard]] bool loadForCheck(const Installation &installation,
                                krvsignode *table[kSignatureBuckets],
                                std::vector<unsigned char> &bytes);

/// Every entry the launch would refuse or check, in path order. sweep: the
/// outcomes as the sweep has them; whole: with every other regular file and
/// every encrypted source hashed whole, as loading checks them.
[[nodiscard]] std::vector<Finding> checkFindings(const Installation &installation,
                                                 const std::vector<SweepEntry> &entries,
                                                 const std::vector<HashOutcome> &sweep,
                                                 const std::vector<HashOutcome> &whole,
                                                 const std::vector<std::size_t> &order,
                                                 krvsignode *const table[kSignatureBuckets]);

/// Reports every finding, the state's changes, the notes and the release
/// signature; settles the state; returns the exit status.
[[nodiscard]] int reportCheck(const Installation &installation, const Options &options,
                              const std::vector<Finding> &findings,
                              const std::vector<StateChange> &changes,
                              const std::vector<Note> &notes, const ReleaseReport &release,
                              StateReport &state);

/// Replaces path (shown as shown) with content through a temporary file
/// beside it, flushed and renamed, then the folder flushed; a failure ends
/// the run, the old file as it was.
void replaceFile(const std::string &path, const std::string &shown, const std::string &content,
                 mode_t mode);

// ---- The state.

/// With --state: DIR's entries now, compared with the state accepted in the
/// file when there is one (its differences in changes, in path order). A
/// state that is damaged, not root's alone, or of another installation ends
/// the run (exit status 2).
[[nodiscard]] StateReport compareState(const Options &options, const Installation &installation,
                                       const std::vector<InventoryEntry> &entries,
                                       const std::vector<SweepEntry> &treeEntries,
                                       const std::vector<HashOutcome> &whole,
                                       std::vector<StateChange> &changes);

/// Once the check's verdict is known: records the state when there was none
/// or it is accepted, and the time of a passing check; only when all else
/// passes, and only as root.
void settleState(const Installation &installation, StateReport &state, bool accept, bool passes);

/// seconds since the epoch as an ISO 8601 time in UTC.
[[nodiscard]] std::string formattedTime(std::int64_t seconds);

// ---- Notes.

/// A bundle's launcher and runtime library that differ from the installed
/// tools' copies, which krv-bundle --force would put there.
[[nodiscard]] std::vector<Note> staleCopies(const Installation &installation);

// ---- The release signature.

/// The keys a check verifies DIR/krv.sig.minisig with: those of --release-key,
/// else the built-in ones. A key file that cannot be used ends the run.
[[nodiscard]] std::vector<ReleaseKey> releaseKeysFor(const Options &options);

/// Checks DIR/krv.sig.minisig over bytes, as the launcher would with keys.
[[nodiscard]] ReleaseReport verifyReleaseSignature(const Installation &installation,
                                                   std::span<const ReleaseKey> keys,
                                                   bool keysConfigured,
                                                   std::span<const unsigned char> bytes);

/// Whether the signature was read and parsed, so that its key id means something.
[[nodiscard]] bool releaseSignatureParsed(const ReleaseCheck &check);

/// The verdict as the JSON lines and the metrics name it.
[[nodiscard]] const char *releaseVerdictText(ReleaseVerdict verdict);

/// Whether the release signature makes the check fail.
[[nodiscard]] bool releaseSignatureFails(const ReleaseReport &release);
