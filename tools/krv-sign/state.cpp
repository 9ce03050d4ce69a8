// SPDX-License-Identifier: ISC
// The state of an installation as last accepted: every entry of DIR with its
// type, size, owner, mode and digest, so that a check can tell a file added,
// removed or changed since then, which the signature table alone cannot.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/common.h"
#include "tools/krv-sign/krv_sign.h"
#include "tools/krv-sign/messages.h"

namespace {

using Json = nlohmann::ordered_json;

// Written into the header and compared on reading. A change to the format that older readers would
// misread needs a new number.
constexpr int kStateVersion = 1;
// The limit is 1 GiB, 1073741824 bytes; a file of exactly that size is still read.
constexpr std::size_t kStateMaxSize = std::size_t{1} << 30;

using Record = StateRecord;

// Takes lowercase digits only, which is what hexOf writes; an uppercase digit gives -1 and makes
// fromHex fail.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// These names are stored in the state file and compared as text, so rewording one would make every
// such entry show as changed against an older state.
const char *typeName(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  return "unknown";
}

// The loop variable is unsigned so that bytes above 127 shift correctly: 0xE9 gives 14 and 9,
// written "e9".
std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The inverse of hexOf. After a bad digit bytes holds only the part decoded so far, so a caller
// must not use it when this returns false.
bool fromHex(const std::string &hex, std::string *bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = hexDigitValue(hex[i]), low = hexDigitValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(16 * high + low));
  }
  return true;
}

// A pattern matches a path below DIR, or a folder above it.
bool excluded(const std::vector<std::string> &patterns, const std::string &relative) {
  for (const std::string &pattern : patterns) {
    // Tries every leading part of the path: for a/b/c these are a, a/b and a/b/c. A pattern that
    // matches a folder therefore leaves out everything below it.
    for (std::size_t end = relative.find('/'); ; end = relative.find('/', end + 1)) {
      std::string prefix = relative.substr(0, end);
      // With these flags a wildcard matches neither a slash nor a leading dot of a name, so *.log
      // does not cover logs/x.log.
      if (fnmatch(pattern.c_str(), prefix.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
      if (end == std::string::npos) break;
    }
  }
  return false;
}

// The digest of each regular file: the signature it has in krv.sig's terms.
using Digests = std::unordered_map<std::string, std::string>;

// Builds what is stored and compared for one entry. Digests must already hold every file that
// could be hashed, because a missing one is recorded as "unreadable".
Record recordOf(const InventoryEntry &entry, const Digests &digests) {
  Record record;
  // Without a known status there is nothing to record but the type, and the other fields keep
  // their defaults.
  if (!entry.known) {
    record.type = "unreadable";
    return record;
  }
  const struct stat &status = entry.status;
  record.type = entry.error != 0 ? "unreadable folder" : typeName(status.st_mode);
  record.uid = status.st_uid;
  record.gid = status.st_gid;
  // Keeps the permission, setuid, setgid and sticky bits; the file type is held in the type field.
  record.mode = status.st_mode & 07777;
  // Only a regular file gets a size, so a folder whose size moves with its contents does not count
  // as changed.
  if (S_ISREG(status.st_mode)) {
    record.size = static_cast<std::uint64_t>(status.st_size);
    auto digest = digests.find(entry.relative);
    record.digest = digest != digests.end() ? digest->second : "unreadable";
  }
  record.target = entry.target;
  return record;
}

// What differs between the accepted record and the current one.
std::vector<std::string> differences(const Record &accepted, const Record &now) {
  std::vector<std::string> what;
  auto add = [&](bool differs, const char *name) {
    if (differs) what.emplace_back(name);
  };
  add(accepted.type != now.type, "type");
  add(accepted.size != now.size, "size");
  add(accepted.uid != now.uid || accepted.gid != now.gid, "owner");
  add(accepted.mode != now.mode, "mode");
  add(accepted.digest != now.digest, "digest");
  add(accepted.target != now.target, "target");
  return what;
}

// Marked noreturn because exitStopped ends the process; callers go on as if the condition were
// false.
[[noreturn]] void exitDamaged(const StateReport &state, const std::string &why) {
  exitStopped(kStateDamagedError, state.shownFile,
              formatted(kStateDamaged, visibleText(state.shownFile).c_str(), why.c_str()));
}

std::string readWhole(int fd, bool *tooLarge) {
  std::string content;
  char piece[65536];
  for (;;) {
    ssize_t got = read(fd, piece, sizeof piece);
    // A read interrupted by a signal is tried again rather than taken as the end.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(piece, static_cast<std::size_t>(got));
    // Checked after each piece, so memory use stays within one piece of the limit.
    if (content.size() > kStateMaxSize) {
      *tooLarge = true;
      break;
    }
  }
  return content;
}

// The state file's lines, or false when there is none. Anything but a
// state only root can change, whole and of this installation, ends the run.
bool readState(const Installation &installation, StateReport &state,
               std::map<std::string, Record> &records) {
  // With O_NOFOLLOW a symbolic link at the final name fails to open, and that error ends the run
  // instead of counting as no state.
  int fd = open(state.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return false;
  if (fd < 0) exitUnusable(state.shownFile, errno);
  struct stat status;
  // Asks the open descriptor, not the path, so the file checked is the one that is read.
  if (fstat(fd, &status) != 0) exitUnusable(state.shownFile, errno);
  // The mask 022 covers write permission for group and others: 0644 gives 0 and is accepted, 0664
  // gives 020 and is refused.
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 022) != 0) {
    close(fd);
    exitDamaged(state, kStateNotRootOnly);
  }
  bool tooLarge = false;
  std::string content = readWhole(fd, &tooLarge);
  close(fd);
  if (tooLarge) exitDamaged(state, kStateTooLarge);
  std::size_t at = 0, line = 0;
  try {
    while (at < content.size()) {
      std::size_t end = content.find('\n', at);
      // stateText ends every line with a line feed, so a last line without one was cut short.
      if (end == std::string::npos) exitDamaged(state, kStateCut);
      ++line;
      Json object = Json::parse(content.substr(at, end - at));
      at = end + 1;
      // The header has to come first: it settles the version and the installation before any
      // record is taken.
      if (line == 1) {
        if (object.at("krv_sign_state").get<int>() != kStateVersion) {
          exitDamaged(state, kStateUnknownVersion);
        }
        std::string of = object.at("installation").get<std::string>();
        // The hex form, when present, holds the exact bytes and replaces the text form, which
        // putBytes leaves empty in that case.
        if (object.contains("installation_hex") &&
            !fromHex(object.at("installation_hex").get<std::string>(), &of)) {
          exitDamaged(state, kStateBadLine);
        }
        if (of != installation.resolved) {
          exitDamaged(state, formatted(kStateOtherInstallation, visibleText(of).c_str()));
        }
        state.acceptedAt = object.at("accepted").get<std::int64_t>();
        // Optional in the header, so lastPass stays unset when the key is absent.
        if (object.contains("last_pass")) state.lastPass = object.at("last_pass").get<std::int64_t>();
        continue;
      }
      std::string path = object.at("path").get<std::string>();
      if (object.contains("path_hex") && !fromHex(object.at("path_hex").get<std::string>(), &path)) {
        exitDamaged(state, kStateBadLine);
      }
      // Fields that stateText leaves out come back as zero or empty, the same defaults a fresh
      // record has. Mode is octal text: "0755" is read as 493.
      Record record{.type = object.at("type").get<std::string>(),
                    .size = object.value("size", std::uint64_t{0}),
                    .uid = object.value("uid", 0u),
                    .gid = object.value("gid", 0u),
                    .mode = static_cast<unsigned>(std::stoul(object.value("mode", "0"), nullptr, 8)),
                    .digest = object.value("digest", ""),
                    .target = object.value("target", "")};
      if (object.contains("target_hex") &&
          !fromHex(object.at("target_hex").get<std::string>(), &record.target)) {
        exitDamaged(state, kStateBadLine);
      }
      // A path may appear once only; emplace refuses a second record, and the file is then treated
      // as damaged.
      if (!records.emplace(path, record).second) exitDamaged(state, kStateBadLine);
    }
  } catch (const std::exception &) {
    // Catches JSON that does not parse, a missing key, a wrong type and a mode that is no number,
    // and names the line, counted from 1. The exitDamaged calls above do not land here, as they
    // exit without throwing.
    exitDamaged(state, formatted(kStateBadLineNumber, line));
  }
  // An empty file never entered the loop, so it has no header and counts as cut.
  if (line == 0) exitDamaged(state, kStateCut);
  return true;
}

void putBytes(Json &object, const char *key, const std::string &bytes) {
  // JSON holds UTF-8 only: a name of other bytes is kept exactly in hex.
  try {
    object[key] = bytes;
    // Assigning never checks the encoding; dump does, and throws for bytes that are not UTF-8.
    static_cast<void>(object.dump());
  } catch (const Json::type_error &) {
    // The plain key stays, though empty, because readState requires it before it looks for the hex
    // form.
    object[key] = "";
    object[std::string(key) + "_hex"] = hexOf(bytes);
  }
}

// Writes the format readState reads: a header line, then one object per entry. The map keeps the
// entries sorted by path, so equal records give equal text.
std::string stateText(const Installation &installation, std::int64_t accepted,
                      std::optional<std::int64_t> lastPass,
                      const std::map<std::string, Record> &records) {
  Json header;
  header["krv_sign_state"] = kStateVersion;
  putBytes(header, "installation", installation.resolved);
  header["accepted"] = accepted;
  if (lastPass) header["last_pass"] = *lastPass;
  std::string text = header.dump() + "\n";
  for (const auto &[path, record] : records) {
    Json line;
    putBytes(line, "path", path);
    line["type"] = record.type;
    // The names tested here and the fields left out must agree with the defaults in readState, or
    // an unchanged entry would differ after being read back.
    if (record.type == "file") line["size"] = record.size;
    line["uid"] = record.uid;
    line["gid"] = record.gid;
    line["mode"] = formatted("%04o", record.mode);
    if (!record.digest.empty()) line["digest"] = record.digest;
    if (!record.target.empty()) putBytes(line, "target", record.target);
    text += line.dump() + "\n";
  }
  return text;
}

// A file the check itself writes, kept inside DIR, would differ at every
// check: it and its temporary files are left out of the state.
void ownFiles(const Installation &installation, const std::string &file,
              std::vector<std::string> &exclusions) {
  std::size_t slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  // Resolves the folder and not the file, which may not exist yet. If the folder cannot be
  // resolved, no pattern is added.
  char *real = realpath(folder.c_str(), nullptr);
  if (real == nullptr) return;
  std::string resolved = std::string(real) + "/";
  std::free(real);
  // Only a file below the installation needs leaving out, so a resolved folder that does not begin
  // with the base adds nothing.
  if (resolved.rfind(installation.base, 0) != 0) return;
  // Names as patterns that match only themselves.
  auto literal = [](const std::string &text) {
    // A backslash goes before each character fnmatch treats specially, so a[1] becomes a\[1].
    std::string pattern;
    for (char c : text) {
      if (std::strchr("*?[\\", c) != nullptr) pattern += '\\';
      pattern += c;
    }
    return pattern;
  };
  std::string below = literal(resolved.substr(installation.base.size()));
  exclusions.push_back(below + literal(name));
  // For a file named state.json this is .state.json. and six more characters. The written-out dot
  // is needed since FNM_PERIOD stops a wildcard from matching a leading one.
  exclusions.push_back(below + "." + literal(name) + ".??????");
}

}  // namespace

// Always in UTC, as the closing Z says: 0 gives 1970-01-01T00:00:00Z. A time that cannot be
// converted gives a question mark instead of failing.
std::string formattedTime(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  struct tm utc;
  char text[32];
  if (gmtime_r(&time, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return "?";
  }
  return text;
}

// Collects digests, builds the current records, reads the accepted ones and lists the differences.
// It writes nothing; settleState does that later with the report returned here. Without a state
// file the report comes back unused and changes is left alone.
StateReport compareState(const Options &options, const Installation &installation,
                         const std::vector<InventoryEntry> &entries,
                         const std::vector<SweepEntry> &treeEntries,
                         const std::vector<HashOutcome> &whole, std::vector<StateChange> &changes) {
  StateReport state;
  if (options.stateFile == nullptr) return state;
  state.used = true;
  state.file = options.stateFile;
  state.shownFile = options.stateFile;
  state.exclusions = options.exclusions;
  // Every regular file's digest: the trees' from their hashing, the rest now.
  Digests digests;
  // The min keeps substr from throwing for a path shorter than the base. Slashes left at the front
  // are dropped so that the result matches the inventory's relative names.
  auto relativeOf = [&](const std::string &path) {
    std::string relative = path.substr(std::min(installation.base.size(), path.size()));
    while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    return relative;
  };
  // Entry i and whole[i] belong together. Reusing these hashes saves reading the files of the
  // trees a second time.
  for (std::size_t i = 0; i < treeEntries.size(); ++i) {
    if (treeEntries[i].regular && whole[i].status == HashStatus::hashed) {
      digests[relativeOf(treeEntries[i].path)] = hexOf(std::string_view(
          reinterpret_cast<const char *>(whole[i].signature), kSignatureSize));
    }
  }
  std::vector<SweepEntry> rest;
  for (const InventoryEntry &entry : entries) {
    // Skips what the trees' hashing covers, what has no status, and what is not a regular file and
    // so has no digest.
    if (entry.inTrees || !entry.known || !S_ISREG(entry.status.st_mode)) continue;
    rest.push_back({entry.path, EntryKind::sharedObject, true,
                    static_cast<std::uint64_t>(entry.status.st_size)});
  }
  std::vector<HashOutcome> hashed =
      hashAll(rest, options.jobs != 0 ? options.jobs : affinityProcessorCount());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A file that could not be hashed gets no digest here, which recordOf turns into "unreadable".
    if (hashed[i].status != HashStatus::hashed) continue;
    digests[relativeOf(rest[i].path)] = hexOf(
        std::string_view(reinterpret_cast<const char *>(hashed[i].signature), kSignatureSize));
  }
  // A copy, so the patterns for the check's own files are not added to the exclusions kept in the
  // report.
  std::vector<std::string> exclusions = options.exclusions;
  ownFiles(installation, state.file, exclusions);
  if (options.prometheusFile != nullptr) ownFiles(installation, options.prometheusFile, exclusions);
  for (const InventoryEntry &entry : entries) {
    if (excluded(exclusions, entry.relative)) continue;
    state.current[entry.relative] = recordOf(entry, digests);
  }
  state.entries = state.current.size();
  std::map<std::string, Record> accepted;
  state.found = readState(installation, state, accepted);
  // With no accepted state there is nothing to compare: changes stays empty, and found tells
  // settleState that this is a first recording.
  if (!state.found) return state;
  auto shown = [&](const std::string &relative) {
    return relative == "." ? installation.shown : installation.shown + "/" + relative;
  };
  for (const auto &[path, record] : accepted) {
    // Accepted records pass through the same exclusions as current ones; otherwise a path excluded
    // since then would be reported as removed.
    if (excluded(exclusions, path)) continue;
    auto now = state.current.find(path);
    if (now == state.current.end()) {
      changes.push_back({shown(path), kStateVerdictRemoved, {}});
      ++state.removed;
    } else if (std::vector<std::string> what = differences(record, now->second); !what.empty()) {
      changes.push_back({shown(path), kStateVerdictChanged, what});
      ++state.changed;
    }
  }
  // The loop above saw every accepted path, so only those without an accepted record are left to
  // report as added.
  for (const auto &[path, record] : state.current) {
    if (accepted.count(path) == 0) {
      changes.push_back({shown(path), kStateVerdictAdded, {}});
      ++state.added;
    }
  }
  // Removed and changed entries were gathered before added ones; sorting puts them all in path
  // order for the report.
  std::sort(changes.begin(), changes.end(),
            [](const StateChange &a, const StateChange &b) { return a.path < b.path; });
  return state;
}

// Runs after compareState, once the check's result is known, and sets the outcome the reporters
// word. The state file is replaced only when the check passes.
void settleState(const Installation &installation, StateReport &state, bool accept,
                 bool passes) {
  if (!state.used) return;
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  bool differs = state.added + state.removed + state.changed != 0;
  if (!state.found || accept) {
    // Accepted means replacing a state that was there. With no earlier state the outcome is
    // recorded, even when accept was asked for.
    state.outcome = passes ? (accept && state.found ? StateOutcome::accepted : StateOutcome::recorded)
                           : (accept && state.found ? StateOutcome::notAccepted
                                                    : StateOutcome::notRecorded);
    if (!passes) return;
    // readState takes only a file owned by root, so a state written by another user would be
    // refused at the next check.
    if (geteuid() != 0) {
      exitStopped(kStateRootOnlyError, state.shownFile,
                  formatted(kStateRootOnly, visibleText(state.shownFile).c_str()));
    }
    state.acceptedAt = now;
    state.lastPass = now;
  } else {
    state.outcome = StateOutcome::compared;
    // A difference leaves both the file and its last pass as they were, so the same difference
    // shows again until it is undone or accepted.
    if (!passes || differs) return;
    // Nothing of the accepted state changes: only the time it last held.
    state.lastPass = now;
    // Another user's check still reports the new pass time from memory, but leaves the file as it
    // is.
    if (geteuid() != 0) return;
  }
  // The text is complete before the file is replaced, and mode 0600 meets readState's rule against
  // write access for group and others.
  replaceFile(state.file, state.shownFile,
              stateText(installation, state.acceptedAt, state.lastPass, state.current), 0600);
}
