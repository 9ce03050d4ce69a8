// SPDX-License-Identifier: ISC
// Process-level test support: temporary installations and runs of the real
// launcher in them, with every output captured exactly.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/formatted.h"

namespace krvtest {

std::string launcherBinary();
std::string signBinary();
std::string recordingRuntime();
std::string realRuntime();
std::string sourceDir();
// A folder of libraries named like the launcher's system libraries: each
// passes every symbol on to the system's own and, if it is ever loaded,
// leaves an empty file NAME.ran beside itself.
std::string plantedLibraries();

// The launcher and krv-sign built with the tests' release key, the key pair's
// path without ".pub" or ".key", and minisign; all empty when minisign was
// missing at configure time.
std::string releaseLauncherBinary();
std::string releaseSignBinary();
std::string testReleaseKey();
std::string minisignBinary();

bool runningAsRoot();

// The uid the unprivileged runs drop to.
inline constexpr unsigned kUnprivilegedUid = 65534;

enum class Runtime { recording, real, none };

// A temporary installation: root/ holds inst/ (the installation) and is the
// default invocation directory. Removed with everything in it on destruction.
struct Installation {
  std::string root;
  std::string dir;  // root + "/" + InstallOptions::dirName
  std::string record() const { return root + "/record"; }
  std::string launcher() const { return dir + "/krv-launcher"; }
  Installation() = default;
  Installation(const Installation &) = delete;
  Installation &operator=(const Installation &) = delete;
  Installation(Installation &&other) noexcept;
  ~Installation();
};

struct InstallOptions {
  Runtime runtime = Runtime::recording;
  bool sign = true;
  std::string entryScript = "1;\n";
  std::string dirName = "inst";  // the installation's path under root; may hold "/"
  std::string launcher{};        // the launcher binary to install; default launcherBinary()
};

// An empty temporary folder, removed with everything in it on destruction.
struct TempDir {
  std::string path;
  TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir();
};

// Makes DIR/krv-launcher, DIR/lib64/libkrv.so, DIR/bin/KRV.pm and, when asked,
// DIR/krv.sig written by krv-sign.
Installation makeInstallation(const InstallOptions &options = {});

// Writes krv.sig for the installation with krv-sign; fails the test on error.
void sign(const Installation &installation);

void writeFile(const std::string &path, const std::string &content, unsigned mode = 0644);
std::string readFile(const std::string &path);
void makeDirectories(const std::string &path);
// Writes content to root + "/" + relative, making the folders on the way.
void putFile(const std::string &root, const std::string &relative, const std::string &content,
             unsigned mode = 0644);
void removeTree(const std::string &path);

enum class Identity {
  invoker,                 // as the test runs
  unprivileged,            // real and effective uid kUnprivilegedUid (needs root)
  // Real uid kUnprivilegedUid, effective 0 (needs root). Set once the loader
  // is done, by a library preloaded through it: the ids differ while the
  // kernel's secure-execution flag is off, as no set-user-id start has them.
  realUnprivilegedEffectiveRoot,
};

struct RunOptions {
  std::vector<std::string> args{};          // after the invocation path
  std::optional<std::string> argv0{};       // default: the installation's launcher, absolute
  std::optional<std::string> cwd{};         // default: the installation's root
  std::optional<std::vector<std::string>> env{};  // default: a plain PATH; KRVTEST_RECORD is added
  bool recordVariable = true;               // add KRVTEST_RECORD=<record> at the end
  Identity identity = Identity::invoker;
  bool mergeStreams = false;                // stdout and stderr into one pipe
  std::optional<std::string> program{};     // run this binary instead of the launcher
  int timeoutSeconds = 60;
  // Give the child a pseudo-terminal (raw mode) as its controlling terminal and
  // standard input; RunResult::terminal gets what is written to it.
  bool controllingTerminal = false;
  // Runs in the child just before exec; returning false ends the child with
  // kChildSetupFailed.
  std::function<bool()> childSetup{};
};

inline constexpr int kChildSetupFailed = 122;

struct RunResult {
  std::string out;  // standard output (both streams when merged)
  std::string err;
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  // What /proc/self/fd shows for the pipes given as fds 1 and 2 ("pipe:[N]").
  std::string outTarget, errTarget;
  std::string terminal;      // written to the controlling terminal, when asked for one
  bool terminalUnavailable = false;  // no pseudo-terminal could be had; nothing was run
  // The real-time clock's seconds (low 31 bits) read just before the process
  // started and just after it ended: every timing line it printed lies between.
  long clockBefore = 0;
  long clockAfter = 0;
};

RunResult runLauncher(const Installation &installation, const RunOptions &options = {});

// Runs any command line with the same capture; for krv-sign and tools.
RunResult runCommand(const std::vector<std::string> &argv, const RunOptions &options = {});

std::string recordEntry(const Installation &installation);

// What the recording runtime saw, or nothing if RunPerl was not called.
struct Record {
  int argc = -1;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd, fd0, fd1, fd2;
  int threads = 0;
  std::map<std::string, std::string> state;  // exported variables by name
  std::vector<std::string> processEnv;  // the launcher's own environment at the call
  std::string library;                  // resolved path of the libkrv.so that ran
  // Where fds 1 and 2 point while the process exits; unset when it did not
  // get there, empty for a closed descriptor.
  std::optional<std::string> exitFd1, exitFd2;
};
std::optional<Record> readRecord(const Installation &installation);

// The launch token for startTime over signatureFile, computed with the openssl
// tool, independently of the launcher's code; empty if openssl fails.
std::string opensslLaunchToken(const std::string &signatureFile, int startTime,
                               const std::string &word1, const std::string &word2);

// The real-time clock's seconds, low 31 bits, as the launcher prints them.
long clockNow();

// Compares text with pattern, in which each "{T}" stands for a decimal clock
// reading that must lie in [clockBefore, clockAfter] of result, the readings
// in non-decreasing order. Returns "" on a match, else what differs.
std::string clockMismatch(const std::string &text, const std::string &pattern,
                          const RunResult &result);

// The launcher's standard output up to and including the line "!wrapper
// finished cleanup time: N.", without the installation sweep's own trace lines
// (those of each walked tree, between "!wrapper: start cleanup" and "!wrapper:
// done cleanup."). Later stages print only after that line, so this part is
// the same once they exist. The whole text when that line is missing.
std::string throughCleanup(const std::string &out);

// minisign with args, captured.
RunResult minisign(const std::vector<std::string> &args);

// A minisign key pair made now without a password, as dir/name.pub and
// dir/name.key; returns dir/name. Fails the test when minisign does.
std::string makeKeyPair(const std::string &dir, const std::string &name);

// The key id of key (a path without ".pub") from its public key file's
// comment line, in the 16 digits the launcher and krv-sign show.
std::string keyIdOf(const std::string &key);

// Signs file with key (a path without ".key") and the trusted comment
// "krv release 1.0", into file.minisig; extra goes before the file. Fails the
// test when minisign does.
void minisignFile(const std::string &file, const std::string &key,
                  const std::vector<std::string> &extra = {});

// text with its line number `line` (from 0) replaced by with.
std::string replaceLine(const std::string &text, int line, const std::string &with);

// realpath(3) of path; fails the test when it cannot be resolved.
std::string realPath(const std::string &path);

// Hands path (and, for a directory, everything below it) to uid and its group.
void chownTree(const std::string &path, unsigned uid);

// Runs body in a forked child with standard output and standard error captured
// (each its own pipe); a body that returns ends the child with kChildReturned.
// Anything the body leaves in stdio buffers is flushed by exit, as in the
// launcher. For code that ends the process or must not touch this one's state.
inline constexpr int kChildReturned = 123;
RunResult runInChild(const std::function<void()> &body, int timeoutSeconds = 60);

// Runs body in this process with standard output going to a file; returns
// what it printed.
std::string captureStdout(const std::function<void()> &body);

// The bytes of a file that held under and then got over written at its start.
std::string overwrite(const std::string &under, const std::string &over);

// The installation key text, derived here independently of the launcher's code.
std::string installationKeyText();

// The installation signature of a file, computed with the openssl tool.
std::string opensslSignature(const std::string &path);

// The installation signature of a file computed with LibTomCrypt's own
// sha3-256 descriptor, as krv-sign made every signature before the hashing
// moved to a faster Keccak.
std::string libtomcryptSignature(const std::string &path);

// The path by which the launcher names a file of the installation (relative
// to its directory): the resolved directory, then "lib64/..." or "//bin/...".
std::string launcherPath(const Installation &installation, const std::string &relative);

// The files (FTW_F) a walk of tree reports, in the launcher's walk order.
std::vector<std::string> walkOrder(const std::string &tree);

// The status file of an invocation directory, created (with its folders)
// holding content.
std::string statusFilePath(const std::string &invocationDir);
void makeStatusFile(const std::string &invocationDir, const std::string &content = "");

// What a tree holds, entry by entry: relative path ("" for the top) to its
// type, mode, owner, size, modification and change times, and for a regular
// file the SHA-256 of its bytes, for a link its target, for a device its
// number. Read without following links and without opening anything but
// regular files, so that FIFOs and devices are never touched. Without
// contents, files are not read: any write still shows in their times.
std::map<std::string, std::string> treeDigest(const std::string &dir, bool contents = true);

// In a mount namespace of the calling process's own (so: in a child), mounts
// over dir an overlay of a copy of dir on one tmpfs and an empty upper layer
// on another, both mounted below scratch (made if missing). Its folders then
// report the overlay's device and its files their layer's, as on some live
// images. Returns "" or what failed.
std::string mountSplitOverlay(const std::string &dir, const std::string &scratch);

// Why no such overlay can be mounted here (tried once, in a child), or null.
const char *splitOverlayUnavailable();

// For a child about to exec: standard output becomes a pipe whose reader is
// gone, with SIGPIPE at its default action, as `command | head` leaves them
// once head has ended. Returns whether it could.
bool stdoutReaderGone();

// For a child about to exec, or one about to read path itself: forks a writer
// that waits until this process has read from path, then appends to it until
// the process ends, or 64 MB went in, or 30 seconds passed. Returns whether
// the writer started.
bool extendOnceRead(const std::string &path);

}  // namespace krvtest
