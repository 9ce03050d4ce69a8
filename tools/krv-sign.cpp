// krv-sign: writes and checks the signature file of an installation, with the
// launcher's own walk, classification and signatures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/common.h"
#include "integrity/integrity.h"
#include "krv_settings.h"

namespace {

// The exit statuses are a contract: never a count of failures.
constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
constexpr unsigned kMaxJobs = 4096;
constexpr int kProgressMilliseconds = 100;

constexpr char kUsage[] =
    "usage: krv-sign [--check [--format=jsonl]] [-v] [-j N] DIR\n"
    "       krv-sign --check [--format=jsonl] --release-key FILE [-v] [-j N] DIR\n"
    "       krv-sign --help | --version\n"
    "\n"
    "Writes DIR/krv.sig: one signature for each regular file under DIR/lib64\n"
    "and DIR/bin, in the order of their paths: the plain Perl sources and shared\n"
    "objects the launcher requires to be listed, and every other file the\n"
    "application may load.\n"
    "\n"
    "  --check          change nothing; report every file that fails, and why\n"
    "  --format=jsonl   with --check: one JSON object per checked file, then a summary\n"
    "  --release-key FILE\n"
    "                   with --check: verify DIR/krv.sig.minisig with the minisign public\n"
    "                   keys in FILE instead of the keys built in\n"
    "  -v               list each file with its class\n"
    "  -j N             hash on N threads (default: one per processor this process may use)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 all files pass, 1 some file fails, 2 usage error or unusable DIR.\n";

enum class Format { human, jsonl };

struct Options {
  bool check = false;
  bool verbose = false;
  Format format = Format::human;
  unsigned jobs = 0;  // 0: one per processor
  std::string dir;
  const char *releaseKeyFile = nullptr;  // none: the keys built in
};

enum class Parse { run, help, version, usage };

bool parseJobs(const char *text, unsigned *jobs) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > kMaxJobs) return false;
  *jobs = static_cast<unsigned>(value);
  return true;
}

Parse parseArguments(int argc, char **argv, Options *options) {
  bool haveDir = false;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help") return Parse::help;
    if (argument == "--version") return Parse::version;
    if (argument == "--check") {
      options->check = true;
    } else if (argument == "-v") {
      options->verbose = true;
    } else if (argument == "-j") {
      if (!parseJobs(i + 1 < argc ? argv[++i] : nullptr, &options->jobs)) return Parse::usage;
    } else if (argument.rfind("-j", 0) == 0) {
      if (!parseJobs(argv[i] + 2, &options->jobs)) return Parse::usage;
    } else if (argument == "--release-key") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Parse::usage;
      options->releaseKeyFile = argv[++i];
    } else if (argument.rfind("--release-key=", 0) == 0 && argument.size() > 14) {
      options->releaseKeyFile = argv[i] + 14;
    } else if (argument == "--format=human" || argument == "--format=jsonl") {
      options->format = argument == "--format=jsonl" ? Format::jsonl : Format::human;
    } else if (argument.empty() || argument[0] == '-' || haveDir) {
      return Parse::usage;
    } else {
      options->dir = argument;
      haveDir = true;
    }
  }
  // The JSON form is a check's report; signing has no such form.
  if ((options->format == Format::jsonl || options->releaseKeyFile) && !options->check) {
    return Parse::usage;
  }
  return haveDir ? Parse::run : Parse::usage;
}

using Json = nlohmann::ordered_json;

// The JSON lines form, once the command line asks for it: set before any
// work, so that a run that ends early still closes with its summary.
struct JsonReport {
  bool on = false;
  std::chrono::steady_clock::time_point start;
};
JsonReport jsonReport;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether text goes into JSON as it is: the library takes UTF-8 only, and
// its own refusal is the test, so that the two never disagree.
bool isUtf8(const std::string &text) {
  try {
    static_cast<void>(Json(text).dump());
    return true;
  } catch (const Json::type_error &) {
    return false;
  }
}

// Sets key to path. A path is bytes: one that is not UTF-8 shows there with
// U+FFFD for each bad sequence, and key + "_hex" holds every byte exactly.
void putPath(Json &object, const char *key, const std::string &path) {
  object[key] = path;
  if (isUtf8(path)) return;
  std::string hex;
  for (unsigned char byte : path) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  object[std::string(key) + "_hex"] = hex;
}

void printJsonLine(const Json &object) {
  std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

struct Tally {
  std::size_t files = 0;  // listed (signing) or checked (checking)
  std::size_t failed = 0;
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
ReleaseReport releaseReport;

struct ReleaseWords {
  const char *verdict;  // the JSON verdict
  std::string phrase;   // what the human line says
};

ReleaseWords releaseWords(const ReleaseCheck &check) {
  switch (check.verdict) {
    case ReleaseVerdict::valid:
      return {"valid", "valid"};
    case ReleaseVerdict::unreadable:
      return {"unreadable", std::string("unreadable (") + std::strerror(check.error) + ")"};
    case ReleaseVerdict::malformed:
      return {"malformed", std::string("malformed (") + check.problem + ")"};
    case ReleaseVerdict::unknownKey:
      return {"unknown key", "by a key that is not a release key"};
    case ReleaseVerdict::contentChanged:
      return {"not matching", std::string("does not match ") + kSignatureFileName};
    case ReleaseVerdict::commentChanged:
      return {"comment altered", "has a trusted comment that is not the one signed"};
  }
  return {"unknown", "unknown"};
}

// Whether the signature was read and parsed, so that its key id means something.
bool releaseSignatureParsed(const ReleaseCheck &check) {
  return check.verdict != ReleaseVerdict::unreadable && check.verdict != ReleaseVerdict::malformed;
}

bool releaseSignatureFails() {
  return releaseReport.checked && releaseReport.check.verdict != ReleaseVerdict::valid;
}

// The one line of the human form.
void printReleaseSignature() {
  if (releaseReport.unconfigured) {
    std::printf("%s: release signature not checked (no release key configured)\n",
                releaseReport.path.c_str());
  }
  if (!releaseReport.checked) return;
  const ReleaseCheck &check = releaseReport.check;
  std::string line = releaseReport.path + ": release signature " + releaseWords(check).phrase;
  if (releaseSignatureParsed(check)) {
    line += ", key ID " + releaseKeyIdText(check.signature.keyId);
  }
  std::printf("%s\n", line.c_str());
}

// The release_signature object of the JSON lines' summary.
void putReleaseSignature(Json &summary) {
  Json object;
  if (releaseReport.unconfigured) {
    object["verdict"] = "not checked";
    object["error"] = "no release key configured";
  } else if (releaseReport.checked) {
    const ReleaseCheck &check = releaseReport.check;
    object["verdict"] = releaseWords(check).verdict;
    if (check.verdict == ReleaseVerdict::unreadable) object["error"] = std::strerror(check.error);
    if (check.verdict == ReleaseVerdict::malformed) object["error"] = check.problem;
    if (releaseSignatureParsed(check)) {
      object["key_id"] = releaseKeyIdText(check.signature.keyId);
      putPath(object, "trusted_comment", check.signature.trustedComment);
    }
  } else {
    return;
  }
  summary["release_signature"] = object;
}

Json jsonSummary(const Tally &tally, int exitStatus) {
  Json summary;
  summary["checked"] = tally.files;
  summary["failed"] = tally.failed;
  summary["bytes"] = tally.bytes;
  summary["seconds"] = std::round(secondsSince(jsonReport.start) * 1000) / 1000;
  summary["exit"] = exitStatus;
  putReleaseSignature(summary);
  return summary;
}

// The summary of a run that could not be done: why, and where when a path
// is to blame.
void printJsonFailure(int exitStatus, const std::string &error, const std::string &path) {
  Json summary = jsonSummary(Tally{}, exitStatus);
  summary["error"] = error;
  if (!path.empty()) putPath(summary, "path", path);
  printJsonLine(summary);
}

// Ends a run that could not be done; path names what is to blame in the
// JSON summary, when a path is.
[[noreturn]] void exitUnusable(const std::string &what, int error, const std::string &path) {
  if (jsonReport.on) printJsonFailure(kExitUsage, std::strerror(error), path);
  std::fflush(stdout);
  std::fprintf(stderr, "krv-sign: %s: %s\n", what.c_str(), std::strerror(error));
  std::exit(kExitUsage);
}

[[noreturn]] void exitUnusable(const std::string &path, int error) {
  exitUnusable(path, error, path);
}

// The installation as the launcher sees it: its resolved directory with the
// "/" added, so that the trees' paths, and with them the kinds of their
// files, are exactly the launcher's.
struct Installation {
  std::string shown;     // DIR as given, for messages
  std::string resolved;  // realpath of DIR
  std::string base;      // resolved + "/"
};

Installation locate(const std::string &dir) {
  char *resolved = realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) exitUnusable(dir, errno);
  Installation installation{dir, resolved, std::string(resolved) + "/"};
  std::free(resolved);
  struct stat status;
  if (stat(installation.resolved.c_str(), &status) != 0) exitUnusable(dir, errno);
  if (!S_ISDIR(status.st_mode)) exitUnusable(dir, ENOTDIR);
  while (installation.shown.size() > 1 && installation.shown.back() == '/') {
    installation.shown.pop_back();
  }
  return installation;
}

// DIR/krv.sig, and a file named after it, as the launcher names them and as
// the user named DIR.
std::string signatureFilePath(const Installation &installation, const char *suffix = "") {
  return installation.base + "/" + kSignatureFileName + suffix;
}

std::string shownSignatureFile(const Installation &installation, const char *suffix = "") {
  return installation.shown + "/" + kSignatureFileName + suffix;
}

// The path of an entry below DIR, as the user named DIR.
std::string shownPath(const Installation &installation, const std::string &path) {
  std::string relative = path.substr(std::min(installation.base.size(), path.size()));
  while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  const std::string &dir = installation.shown;
  return dir + (dir.back() == '/' ? "" : "/") + relative;
}

std::vector<SweepEntry> walkInstallation(const Installation &installation, WalkScope scope) {
  std::vector<SweepEntry> entries;
  for (const std::string &tree : {installation.base + "lib64", installation.base + "/bin"}) {
    int error = 0;
    if (walkTree(tree.c_str(), scope, entries, &error) != WalkResult::complete) {
      exitUnusable(shownPath(installation, tree), error);
    }
  }
  return entries;
}

void showProgress(const HashProgress &progress, std::size_t files, std::uint64_t bytes) {
  std::fprintf(stderr, "\rkrv-sign: %zu/%zu files, %.1f/%.1f MB", progress.files, files,
               static_cast<double>(progress.bytes) / 1e6, static_cast<double>(bytes) / 1e6);
  std::fflush(stderr);
}

// Hashes every entry on `jobs` threads; shows progress on a terminal only.
std::vector<HashOutcome> hashAll(const std::vector<SweepEntry> &entries, unsigned jobs) {
  HashPool *pool = startHashing(entries, KRV_KEY_CONSTANT, jobs);
  if (pool == nullptr) exitUnusable("hashing", ENOMEM, "");
  bool progress = isatty(STDERR_FILENO) == 1;
  std::uint64_t totalBytes = 0;
  for (const SweepEntry &entry : entries) {
    if (entryClass(entry.kind).mustCheck) totalBytes += entry.size;
  }
  std::vector<HashOutcome> outcomes;
  outcomes.reserve(entries.size());
  bool shown = false;
  auto lastShown = std::chrono::steady_clock::now();
  auto show = [&] {
    showProgress(hashingProgress(pool), entries.size(), totalBytes);
    shown = true;
    lastShown = std::chrono::steady_clock::now();
  };
  const auto every = std::chrono::milliseconds(kProgressMilliseconds);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HashOutcome *outcome;
    while ((outcome = awaitOutcomeFor(pool, i, progress ? kProgressMilliseconds : -1)) == nullptr) {
      show();
    }
    if (progress && std::chrono::steady_clock::now() - lastShown > every) show();
    outcomes.push_back(*outcome);
  }
  if (shown) {
    showProgress(hashingProgress(pool), entries.size(), totalBytes);
    std::fputs("\n", stderr);
  }
  finishHashing(pool);
  return outcomes;
}

std::vector<std::size_t> inPathOrder(const Installation &installation,
                                     const std::vector<SweepEntry> &entries) {
  std::vector<std::size_t> order(entries.size());
  std::vector<std::string> shown(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    order[i] = i;
    shown[i] = shownPath(installation, entries[i].path);
  }
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return shown[a] < shown[b]; });
  return order;
}

const char *classLabel(const SweepEntry &entry, const HashOutcome &outcome) {
  return entryClass(entry.kind, outcome.status == HashStatus::encrypted).label;
}

// Why a file's signature could not be had, or null when it could.
std::string failureReason(const HashOutcome &outcome) {
  switch (outcome.status) {
    case HashStatus::hashed:
    case HashStatus::encrypted:
    case HashStatus::notHashed:
      return {};
    case HashStatus::unopenable:
      return std::string("unreadable (") + std::strerror(outcome.error) + ")";
    case HashStatus::outOfMemory:
      return "unreadable (out of memory)";
    default:
      return "cannot be hashed";
  }
}

bool writeAll(int fd, const std::string &data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Replaces DIR/krv.sig with content: a temporary file beside it, flushed to
// disk and renamed over it, so that no reader ever sees a partial file and a
// failure leaves the old one as it was.
void replaceSignatureFile(const Installation &installation, const std::string &content) {
  std::string temporary = installation.resolved + "/." + kSignatureFileName + ".XXXXXX";
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) exitUnusable("cannot create a temporary file in " + installation.shown, errno);
  bool written = writeAll(fd, content) && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  std::string target = signatureFilePath(installation);
  if (written && rename(temporary.c_str(), target.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    exitUnusable("cannot write " + shownSignatureFile(installation), error);
  }
  int directory = open(installation.resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0 || fsync(directory) != 0) {
    exitUnusable("cannot flush " + installation.shown + " to disk", errno);
  }
  close(directory);
}

// The bytes of DIR/krv.sig as it is, or nothing when it cannot be read.
std::optional<std::vector<unsigned char>> currentSignatureFile(const Installation &installation) {
  std::vector<unsigned char> bytes;
  int error = 0;
  if (readSignatureFile(signatureFilePath(installation).c_str(), bytes, &error) !=
      TableLoad::loaded) {
    return std::nullopt;
  }
  return bytes;
}

// Once the new krv.sig is in place: removes DIR/krv.sig.minisig unless
// krv.sig came out byte for byte as before, since a signature of other bytes
// can no longer match. Returns what the summary says of it.
std::string removeStaleReleaseSignature(const Installation &installation,
                                        const std::optional<std::vector<unsigned char>> &previous,
                                        const std::string &content) {
  if (previous && previous->size() == content.size() &&
      std::equal(previous->begin(), previous->end(), content.begin(),
                 [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return {};
  }
  std::string path = signatureFilePath(installation, kReleaseSignatureSuffix);
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    exitUnusable("cannot remove " + shownSignatureFile(installation, kReleaseSignatureSuffix) +
                     ", which no longer matches",
                 errno);
  }
  return "; removed " + shownSignatureFile(installation, kReleaseSignatureSuffix) +
         ", which signed the previous " + kSignatureFileName;
}

std::string signatureRecord(const unsigned char *signature) {
  char digits[2 * kSignatureSize + 2];
  for (std::size_t i = 0; i < kSignatureSize; ++i) {
    std::snprintf(digits + 2 * i, 3, "%02x", signature[i]);
  }
  digits[2 * kSignatureSize] = '\n';
  digits[2 * kSignatureSize + 1] = '\0';
  return digits;
}

void listClasses(const Installation &installation, const std::vector<SweepEntry> &entries,
                 const std::vector<HashOutcome> &outcomes, const std::vector<std::size_t> &order) {
  for (std::size_t i : order) {
    // A listing nobody reads any more (krv-sign -v DIR | head) ends here; the
    // signing goes on.
    if (std::ferror(stdout)) break;
    std::printf("%-15s %s\n", classLabel(entries[i], outcomes[i]),
                shownPath(installation, entries[i].path).c_str());
  }
}

// The outcomes with every other regular file and every encrypted source
// hashed whole: the runtime checks whatever the application loads from the
// installation, not only what the sweep requires.
std::vector<HashOutcome> everyRegularFile(const std::vector<SweepEntry> &entries,
                                          const std::vector<HashOutcome> &outcomes,
                                          unsigned jobs) {
  std::vector<HashOutcome> listed = outcomes;
  std::vector<SweepEntry> rest;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool other = entries[i].kind == EntryKind::otherFile;
    bool encrypted = outcomes[i].status == HashStatus::encrypted;
    if (!entries[i].regular || (!other && !encrypted)) continue;
    SweepEntry whole = entries[i];
    whole.kind = EntryKind::sharedObject;  // hashed whole, no marker test
    rest.push_back(whole);
    where.push_back(i);
  }
  if (rest.empty()) return listed;
  std::vector<HashOutcome> more = hashAll(rest, jobs);
  for (std::size_t k = 0; k < rest.size(); ++k) listed[where[k]] = more[k];
  return listed;
}

// listed: the outcomes with every regular file hashed; outcomes: as the
// launcher's rule has them, for the warning.
int sign(const Installation &installation, const std::vector<SweepEntry> &entries,
         const std::vector<HashOutcome> &outcomes, const std::vector<HashOutcome> &listed,
         const std::vector<std::size_t> &order, std::chrono::steady_clock::time_point start) {
  bool anyMustBeListed = false;
  for (const HashOutcome &outcome : outcomes) {
    anyMustBeListed = anyMustBeListed || outcome.status == HashStatus::hashed;
  }
  Tally tally;
  std::string content;
  for (std::size_t i : order) {
    std::string reason = failureReason(listed[i]);
    if (!reason.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "krv-sign: %s: %s\n", shownPath(installation, entries[i].path).c_str(),
                   reason.c_str());
      ++tally.failed;
    } else if (listed[i].status == HashStatus::hashed) {
      content += signatureRecord(listed[i].signature);
      ++tally.files;
      tally.bytes += listed[i].bytes;
    }
  }
  if (tally.failed != 0) {
    std::fflush(stdout);
    std::fprintf(stderr, "krv-sign: %zu failing files; %s left as it was\n", tally.failed,
                 shownSignatureFile(installation).c_str());
    return kExitFail;
  }
  if (!anyMustBeListed) {
    // No file that must be listed is what a walk that missed every file would
    // give too.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "krv-sign: warning: %s/lib64 and %s/bin hold no file that must be listed\n",
                 installation.shown.c_str(), installation.shown.c_str());
  }
  std::optional<std::vector<unsigned char>> previous = currentSignatureFile(installation);
  replaceSignatureFile(installation, content);
  std::string removed = removeStaleReleaseSignature(installation, previous, content);
  std::printf("krv-sign: listed %zu files, hashed %llu bytes in %.2f seconds%s\n", tally.files,
              static_cast<unsigned long long>(tally.bytes), secondsSince(start), removed.c_str());
  return kExitPass;
}

struct Verdict {
  const char *verdict;  // "ok", "not listed" or "unreadable"
  std::string error;    // the system's text, when there is one
};

// What a check makes of one file that needs checking.
Verdict verdictOf(const HashOutcome &outcome, krvsignode *const table[kSignatureBuckets]) {
  switch (fileVerdict(outcome, table)) {
    case FileVerdict::passes:
      return {"ok", {}};
    case FileVerdict::indexMissing:
    case FileVerdict::notListed:
      return {"not listed", {}};
    case FileVerdict::unopenable:
      return {"unreadable", std::strerror(outcome.error)};
    case FileVerdict::outOfMemory:
      return {"unreadable", std::strerror(ENOMEM)};
    case FileVerdict::unsignable:
      break;
  }
  return {"unreadable", "cannot be hashed"};
}

// What the launch makes of one entry of the trees, in both output forms: the
// sweep's verdict on a file it requires to be listed, and verified loading's
// on every other regular file (hashed whole) and on a link out of DIR.
struct Finding {
  std::string path;   // as the walk found it
  std::string label;  // the class
  Verdict verdict;
  std::string reason{};  // why it fails, for the human form; "" when it passes
  std::string target{};  // where a link leads
  std::uint64_t bytes = 0;
};

constexpr char kRefusedWhenLoaded[] = "refused when loaded";

// What loading makes of the link at path: nothing to report (a link into the
// two trees, whose files are decided on their own, one to a file only root
// can change, or one that leads nowhere), or a finding.
std::optional<Finding> linkFinding(const Installation &installation, const std::string &path,
                                   krvsignode *const table[kSignatureBuckets]) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string target = real;
  std::free(real);
  Finding finding{.path = path, .label = "link", .verdict = {"refused", {}}, .target = target};
  if (target.rfind(installation.base, 0) != 0) {
    if (onlyRootCanChange(target.c_str())) return std::nullopt;
    finding.reason = "link to " + target + ", which others may change (" + kRefusedWhenLoaded + ")";
    return finding;
  }
  bool inTrees = target.rfind(installation.base + "lib64/", 0) == 0 ||
                 target.rfind(installation.base + "bin/", 0) == 0;
  if (inTrees || stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::nullopt;
  }
  // A file of DIR outside the trees: loading checks it, signing never lists it.
  SweepEntry whole{target, EntryKind::sharedObject, true,
                   static_cast<std::uint64_t>(status.st_size)};
  HashOutcome outcome = hashAll({whole}, 1).front();
  finding.verdict = verdictOf(outcome, table);
  finding.bytes = outcome.bytes;
  if (std::strcmp(finding.verdict.verdict, "ok") == 0) return finding;
  finding.reason =
      "link to " + target + ", " +
      (std::strcmp(finding.verdict.verdict, "not listed") == 0 ? std::string("not listed")
                                                               : failureReason(outcome)) +
      " (" + kRefusedWhenLoaded + ")";
  return finding;
}

// Every entry the launch would refuse or check, in path order. sweep: the
// outcomes as the sweep has them; whole: with every other regular file and
// every encrypted source hashed whole, as loading checks them.
std::vector<Finding> checkFindings(const Installation &installation,
                                   const std::vector<SweepEntry> &entries,
                                   const std::vector<HashOutcome> &sweep,
                                   const std::vector<HashOutcome> &whole,
                                   const std::vector<std::size_t> &order,
                                   krvsignode *const table[kSignatureBuckets]) {
  std::vector<Finding> findings;
  for (std::size_t i : order) {
    const SweepEntry &entry = entries[i];
    if (entry.kind == EntryKind::notFile) {
      if (std::optional<Finding> link = linkFinding(installation, entry.path, table)) {
        findings.push_back(*link);
      }
      continue;
    }
    bool other = entry.kind == EntryKind::otherFile;
    if (other && !entry.regular) continue;  // the sweep never reads it, nor does a load
    bool loadedOnly = other || sweep[i].status == HashStatus::encrypted;
    const HashOutcome &outcome = loadedOnly ? whole[i] : sweep[i];
    Finding finding{.path = entry.path,
                    .label = classLabel(entry, sweep[i]),
                    .verdict = verdictOf(outcome, table),
                    .bytes = outcome.bytes};
    if (std::strcmp(finding.verdict.verdict, "not listed") == 0) {
      // The sweep passes these; the load is what refuses them.
      finding.reason =
          loadedOnly ? std::string("not listed (") + kRefusedWhenLoaded + ")" : "not listed";
    } else if (std::strcmp(finding.verdict.verdict, "ok") != 0) {
      finding.reason = failureReason(outcome);
    }
    findings.push_back(finding);
  }
  return findings;
}

int check(const Installation &installation, const std::vector<Finding> &findings,
          std::chrono::steady_clock::time_point start) {
  Tally tally;
  for (const Finding &finding : findings) {
    ++tally.files;
    tally.bytes += finding.bytes;
    if (finding.reason.empty()) continue;
    if (!std::ferror(stdout)) {
      std::printf("%s: %s\n", shownPath(installation, finding.path).c_str(),
                  finding.reason.c_str());
    }
    ++tally.failed;
  }
  printReleaseSignature();
  std::printf("krv-sign: checked %zu files, %zu failed, hashed %llu bytes in %.2f seconds\n",
              tally.files, tally.failed, static_cast<unsigned long long>(tally.bytes),
              secondsSince(start));
  return tally.failed == 0 && !releaseSignatureFails() ? kExitPass : kExitFail;
}

// The check as JSON lines: one object per checked file or refused link in
// path order, then the summary; the verdicts and exit status are those of check().
int checkAsJsonLines(const Installation &installation, const std::vector<Finding> &findings) {
  Tally tally;
  for (const Finding &finding : findings) {
    ++tally.files;
    tally.bytes += finding.bytes;
    Json line;
    putPath(line, "path", shownPath(installation, finding.path));
    line["class"] = finding.label;
    line["verdict"] = finding.verdict.verdict;
    if (!finding.verdict.error.empty()) line["error"] = finding.verdict.error;
    if (!finding.target.empty()) putPath(line, "target", finding.target);
    if (finding.reason.find(kRefusedWhenLoaded) != std::string::npos) {
      line["reason"] = kRefusedWhenLoaded;
    }
    printJsonLine(line);
    if (!finding.reason.empty()) ++tally.failed;
  }
  int status = tally.failed == 0 && !releaseSignatureFails() ? kExitPass : kExitFail;
  printJsonLine(jsonSummary(tally, status));
  return status;
}

// Loads DIR/krv.sig for a check from bytes, which the release signature is
// then checked over; a file the launcher would refuse fails it.
bool loadForCheck(const Installation &installation, krvsignode *table[kSignatureBuckets],
                  std::vector<unsigned char> &bytes) {
  int error = 0;
  std::string path = signatureFilePath(installation);
  const char *problem = nullptr;
  TableLoad load = readSignatureFile(path.c_str(), bytes, &error);
  if (load == TableLoad::loaded) load = parseSignatureTable(bytes, table);
  switch (load) {
    case TableLoad::loaded:
      return true;
    case TableLoad::unopenable:
      problem = std::strerror(error);
      break;
    case TableLoad::shortRead:
      problem = "short read: its size is not a multiple of 65 bytes";
      break;
    case TableLoad::outOfMemory:
      problem = std::strerror(ENOMEM);
      break;
  }
  if (jsonReport.on) {
    printJsonFailure(kExitFail, problem, shownSignatureFile(installation));
  } else {
    std::printf("%s: cannot be loaded (%s)\n", shownSignatureFile(installation).c_str(), problem);
  }
  return false;
}

// Ends a command line that cannot be run; one that asks for JSON lines
// gets its summary line too, as every run in that form does.
[[noreturn]] void exitUsage(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--format=jsonl") == 0) {
      jsonReport = {true, std::chrono::steady_clock::now()};
      printJsonFailure(kExitUsage, "usage", "");
      std::fflush(stdout);
      break;
    }
  }
  std::fputs(kUsage, stderr);
  std::exit(kExitUsage);
}

// The keys a check verifies DIR/krv.sig.minisig with: those of --release-key,
// else the built-in ones. A key file that cannot be used is a usage error.
std::vector<ReleaseKey> releaseKeysFor(const Options &options) {
  if (options.releaseKeyFile == nullptr) {
    std::span<const ReleaseKey> builtIn = builtInReleaseKeys();
    return {builtIn.begin(), builtIn.end()};
  }
  std::vector<ReleaseKey> keys;
  std::string problem = loadReleaseKeys(options.releaseKeyFile, keys);
  if (problem.empty()) return keys;
  if (jsonReport.on) printJsonFailure(kExitUsage, problem, options.releaseKeyFile);
  std::fflush(stdout);
  std::fprintf(stderr, "krv-sign: %s: not a minisign public key file (%s)\n",
               options.releaseKeyFile, problem.c_str());
  std::exit(kExitUsage);
}

// Checks DIR/krv.sig.minisig over bytes, as the launcher would with keys.
void verifyReleaseSignature(const Installation &installation, std::span<const ReleaseKey> keys,
                            bool keysConfigured, std::span<const unsigned char> bytes) {
  std::string path = signatureFilePath(installation, kReleaseSignatureSuffix);
  releaseReport.path = shownSignatureFile(installation, kReleaseSignatureSuffix);
  if (!keysConfigured) {
    // Silent about an installation that carries no release signature at all.
    releaseReport.unconfigured = access(path.c_str(), F_OK) == 0;
    return;
  }
  releaseReport.checked = true;
  releaseReport.check = checkReleaseSignature(path.c_str(), bytes, keys);
}

}  // namespace

int main(int argc, char **argv) {
  // A reader that goes away must not end the run before krv.sig is replaced:
  // writes to it fail instead, and the work goes on.
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  switch (parseArguments(argc, argv, &options)) {
    case Parse::help:
      std::fputs(kUsage, stdout);
      return kExitPass;
    case Parse::version:
      std::fputs("krv-sign " KRV_VERSION "\n", stdout);
      return kExitPass;
    case Parse::usage:
      exitUsage(argc, argv);
    case Parse::run:
      break;
  }
  auto start = std::chrono::steady_clock::now();
  jsonReport = {options.format == Format::jsonl, start};
  // Each JSON line already names the file's class: -v adds nothing there.
  bool listing = options.verbose && !jsonReport.on;
  std::vector<ReleaseKey> releaseKeys;
  if (options.check) releaseKeys = releaseKeysFor(options);
  Installation installation = locate(options.dir);
  // Signing lists every regular file and a check decides them all, links too.
  std::vector<SweepEntry> entries = walkInstallation(installation, WalkScope::everyEntry);
  static krvsignode *table[kSignatureBuckets];
  std::vector<unsigned char> signatureBytes;
  if (options.check && !loadForCheck(installation, table, signatureBytes)) return kExitFail;
  if (options.check) {
    bool configured = options.releaseKeyFile != nullptr || !builtInReleaseKeyLines().empty();
    verifyReleaseSignature(installation, releaseKeys, configured, signatureBytes);
  }
  unsigned jobs = options.jobs != 0 ? options.jobs : affinityProcessorCount();
  std::vector<HashOutcome> outcomes = hashAll(entries, jobs);
  std::vector<std::size_t> order = inPathOrder(installation, entries);
  if (listing) listClasses(installation, entries, outcomes, order);
  std::vector<HashOutcome> whole = everyRegularFile(entries, outcomes, jobs);
  if (!options.check) return sign(installation, entries, outcomes, whole, order, start);
  std::vector<Finding> findings =
      checkFindings(installation, entries, outcomes, whole, order, table);
  if (jsonReport.on) return checkAsJsonLines(installation, findings);
  return check(installation, findings, start);
}
