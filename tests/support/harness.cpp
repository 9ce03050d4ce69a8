// SPDX-License-Identifier: ISC
#include "tests/support/harness.h"

#include "integrity/messages.h"
#include "krv_settings.h"
#include "launcher/messages.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>
#include <tomcrypt.h>

namespace krvtest {

// The paths are macros, fixed when the harness is compiled, so a test binary keeps pointing at the
// same files wherever it is started from.
std::string launcherBinary() { return KRV_LAUNCHER_BINARY; }
std::string signBinary() { return KRV_SIGN_BINARY; }
std::string recordingRuntime() { return KRV_RECORDING_RUNTIME; }
std::string realRuntime() { return KRV_REAL_RUNTIME; }
std::string sourceDir() { return KRV_SOURCE_DIR; }
std::string plantedLibraries() { return KRV_PLANTED_LIBRARIES; }

#ifdef KRV_MINISIGN
std::string releaseLauncherBinary() { return KRV_RELEASE_LAUNCHER; }
std::string releaseSignBinary() { return KRV_RELEASE_SIGN; }
std::string testReleaseKey() { return KRV_TEST_RELEASE_KEY; }
std::string minisignBinary() { return KRV_MINISIGN; }
#else
// Without KRV_MINISIGN these four still link and return empty strings. A caller has to test for
// empty first, since minisign() would otherwise try to run a program with no name.
std::string releaseLauncherBinary() { return {}; }
std::string releaseSignBinary() { return {}; }
std::string testReleaseKey() { return {}; }
std::string minisignBinary() { return {}; }
#endif

bool runningAsRoot() { return geteuid() == 0; }

namespace {

// Appends the text of errno, so it must be called before anything else can change errno.
[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void copyFile(const std::string &from, const std::string &to, unsigned mode) {
  writeFile(to, readFile(from), mode);
}

// Best effort: a tree left behind in /tmp must not fail the test that made it.
int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  // remove() takes files and empty directories alike, which is why removeTree calls this with
  // children before their folder. Returning 0 keeps nftw going after a failure.
  remove(path);
  return 0;
}

// Removal may meet directories a test made unreadable; open them up first.
int prepareEntry(const char *path, const struct stat *status, int type, struct FTW *) {
  // Under FTW_PHYS a symbolic link arrives as a link, not as a directory, so this chmod does not
  // reach through it to something outside the tree.
  if (type == FTW_D || type == FTW_DNR || (status && S_ISDIR(status->st_mode))) chmod(path, 0700);
  return 0;
}

// Does a single read, for a descriptor poll has just reported. End of file or a real error clears
// open, which takes the descriptor out of collectChild's loop; EINTR and EAGAIN leave it for the
// next round.
void appendAll(int fd, std::string &into, bool &open) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
    open = false;
  }
}


// nftw passes no user data to its callback, so chownTree hands over the uid here. Two walks at
// once would overwrite each other's value.
unsigned chownUid = 0;
int chownEntry(const char *path, const struct stat *, int, struct FTW *) {
  // lchown changes a link itself and not its target. The -1 stops the walk and comes back from
  // nftw, so chownTree can fail with errno still set.
  return lchown(path, chownUid, chownUid) == 0 ? 0 : -1;
}

// Gives the name the kernel shows for a descriptor, such as "pipe:[4711]", or an empty string on
// failure. readlink writes no terminating zero, so the string is built from the returned length.
std::string fdTarget(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// Reads the child's pipes (and terminal, when terminalFd >= 0) until all are
// closed, kills it after the timeout, and reaps it.
void collectChild(pid_t child, int outFd, int errFd, int terminalFd, int timeoutSeconds,
                  RunResult &result) {
  bool outOpen = true, errOpen = errFd >= 0, terminalOpen = terminalFd >= 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool killed = false;
  while (outOpen || errOpen || terminalOpen) {
    // poll ignores an entry whose descriptor is -1 and leaves its revents at 0, so a stream that
    // has ended drops out without reordering the array.
    pollfd fds[3] = {{outOpen ? outFd : -1, POLLIN, 0},
                     {errOpen ? errFd : -1, POLLIN, 0},
                     {terminalOpen ? terminalFd : -1, POLLIN, 0}};
    // The 200 ms limit brings the loop back to the deadline check even when the child prints
    // nothing.
    int ready = poll(fds, 3, 200);
    if (ready > 0) {
      // Tests for any event, not just POLLIN: a closed pipe may report POLLHUP alone, and only a
      // read then finds the end of file.
      if (fds[0].revents) appendAll(outFd, result.out, outOpen);
      if (fds[1].revents) appendAll(errFd, result.err, errOpen);
      // A pseudo-terminal reports EIO once no process holds its other side.
      if (fds[2].revents) appendAll(terminalFd, result.terminal, terminalOpen);
    }
    // The kill does not leave the loop. What the child wrote before it is still in the pipes and
    // is read until they close; killed keeps the signal from being sent again on each round.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Just one of exitCode and signal is set here; the other keeps the value it had in result, which
  // tells a caller how the child ended.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

// The destructor deletes the tree at root, so the moved-from object must end up with an empty
// root. A moved-from std::string has no guaranteed value, hence the explicit clear.
Installation::Installation(Installation &&other) noexcept
    : root(std::move(other.root)), dir(std::move(other.dir)) {
  other.root.clear();
}

Installation::~Installation() {
  if (!root.empty()) removeTree(root);
}

void writeFile(const std::string &path, const std::string &content, unsigned mode) {
  // Removing the old name first gives the path a new inode. A program still running from the old
  // file does not block the write, and other hard links or a symbolic link's target keep their
  // content. A missing file is no error.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("create " + path);
  std::size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered, so done advances by what was accepted and the rest
    // is sent again.
    ssize_t wrote = write(fd, content.data() + done, content.size() - done);
    if (wrote < 0) fail("write " + path);
    done += static_cast<std::size_t>(wrote);
  }
  // The umask may have removed bits from the mode given to open; fchmod sets it exactly. Doing
  // this after the writes also lets a test ask for a read-only file.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) fail("close " + path);
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("open " + path);
  std::ostringstream content;
  // For an empty file this insertion sets failbit on content, but str() still returns the empty
  // string, so empty and missing files stay distinct: the missing one has thrown above.
  content << in.rdbuf();
  return content.str();
}

void makeDirectories(const std::string &path) {
  // Creates each prefix in turn. For "/tmp/a/b" the search finds the slashes at 4 and 6, making
  // "/tmp" and "/tmp/a"; then find returns npos, substr takes the whole path, and the loop ends
  // after that mkdir. Prefixes that exist are accepted through EEXIST.
  for (std::size_t slash = 1; slash != std::string::npos;) {
    slash = path.find('/', slash + 1);
    std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + part);
  }
}

void putFile(const std::string &root, const std::string &relative, const std::string &content,
             unsigned mode) {
  std::string path = root + "/" + relative;
  makeDirectories(path.substr(0, path.rfind('/')));
  writeFile(path, content, mode);
}

void removeTree(const std::string &path) {
  // Two walks are needed: the first goes from the top down to open directories up, the second uses
  // FTW_DEPTH because a directory can be removed only once it is empty. FTW_PHYS keeps both from
  // following links; 30 limits the descriptors nftw holds open.
  nftw(path.c_str(), prepareEntry, 30, FTW_PHYS);
  nftw(path.c_str(), removeEntry, 30, FTW_PHYS | FTW_DEPTH);
}

namespace {
// A new folder under /tmp; unprivileged runs must be able to reach into it.
std::string makeTempFolder() {
  // mkdtemp writes the chosen name into this array, so it cannot be a string literal. The folder
  // is created with mode 0700, which the chmod below widens.
  char templ[] = "/tmp/krvt-XXXXXX";
  if (mkdtemp(templ) == nullptr) fail("mkdtemp");
  chmod(templ, 0755);
  return templ;
}
}  // namespace

TempDir::TempDir() : path(makeTempFolder()) {}

TempDir::~TempDir() { removeTree(path); }

Installation makeInstallation(const InstallOptions &options) {
  Installation installation;
  // root is set as soon as the folder exists, so if a later step throws, the destructor of
  // installation removes what was built so far.
  installation.root = makeTempFolder();
  installation.dir = installation.root + "/" + options.dirName;
  makeDirectories(installation.dir + "/lib64");
  makeDirectories(installation.dir + "/bin");
  copyFile(options.launcher.empty() ? launcherBinary() : options.launcher, installation.launcher(),
           0755);
  if (options.runtime != Runtime::none) {
    copyFile(options.runtime == Runtime::real ? realRuntime() : recordingRuntime(),
             installation.dir + "/lib64/libkrv.so", 0755);
  }
  writeFile(installation.dir + "/bin/KRV.pm", options.entryScript);
  // Signing comes last, when the launcher, the library and the entry script are in place. A test
  // that changes a file afterwards can call sign() again itself.
  if (options.sign) sign(installation);
  return installation;
}

void sign(const Installation &installation) {
  RunResult result = runCommand({signBinary(), installation.dir});
  if (result.exitCode != 0) {
    throw std::runtime_error("krv-sign failed: " + result.out + result.err);
  }
}

std::string recordEntry(const Installation &installation) {
  return "KRVTEST_RECORD=" + installation.record();
}

namespace {

// Drops to kUnprivilegedUid in a child about to exec; false when the system
// refuses.
bool dropToUnprivileged() {
  // The order matters: once the uid is given up, the process may no longer change its groups or
  // gid. Setting the real, effective and saved ids together leaves no root id to return to.
  // Started without root, setgroups fails and the result is false.
  return setgroups(0, nullptr) == 0 &&
         setresgid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) == 0 &&
         setresuid(kUnprivilegedUid, kUnprivilegedUid, kUnprivilegedUid) == 0;
}

// Whether kUnprivilegedUid may execute program, asked of the kernel in a
// child that drops to it.
bool unprivilegedMayExecute(const std::string &program) {
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    // AT_EACCESS asks for the effective ids, and the kernel's answer also covers the folders on
    // the way to program. _exit skips the exit handlers and the buffered output inherited from the
    // test process.
    _exit(dropToUnprivileged() && faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) == 0 ? 0
                                                                                              : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

RunResult runCommand(const std::vector<std::string> &command, const RunOptions &options) {
  // Without options.env the program gets this one variable and nothing of the test's own
  // environment, so results do not depend on the shell that started the tests.
  std::vector<std::string> env =
      options.env.value_or(std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
  // program is the file to execute, command[0] merely the name it sees as argv[0]; the two may
  // differ. at(0) throws for an empty command, even when options.program is set.
  std::string program = options.program.value_or(command.at(0));
  std::vector<std::string> argv = command;
  if (options.identity == Identity::realUnprivilegedEffectiveRoot) {
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    // Starting the loader by hand preloads the library without an LD_PRELOAD entry in the
    // program's environment. A command {"krv", "-x"} becomes loader --preload LIBRARY --argv0 krv
    // PROGRAM -x, so the program still sees its intended argv[0] and arguments.
    argv = {loader, "--preload", KRV_EFFECTIVE_ROOT_PRELOAD, "--argv0", command.at(0), program};
    argv.insert(argv.end(), command.begin() + 1, command.end());
    program = loader;
  }
  // The pointers refer to the strings in argv and env, which must not change from here to execve.
  // Building the arrays before fork spares the child any allocation for them.
  std::vector<char *> argvPointers;
  for (const std::string &argument : argv) argvPointers.push_back(const_cast<char *>(argument.c_str()));
  argvPointers.push_back(nullptr);
  std::vector<char *> envPointers;
  for (const std::string &entry : env) envPointers.push_back(const_cast<char *>(entry.c_str()));
  envPointers.push_back(nullptr);
  // The build tree may lie below a folder that only its owner may enter (a
  // checkout in root's home): the unprivileged uid runs a copy of the program
  // from a folder anyone can reach. Programs it can reach, the launcher of a
  // temporary installation above all, run where they are; a run with the
  // effective uid 0 starts as root and reaches every one.
  std::optional<TempDir> reachable;
  if (options.identity == Identity::unprivileged && !unprivilegedMayExecute(program)) {
    reachable.emplace();
    // If program holds no slash, rfind gives npos, adding 1 wraps to 0, and the whole name is
    // used. argvPointers is already built, so the copy still sees the original argv[0]. The folder
    // lives until this function returns, after the child has been reaped.
    std::string copy = reachable->path + "/" + program.substr(program.rfind('/') + 1);
    copyFile(program, copy, 0755);
    program = copy;
  }

  RunResult result;
  int terminal = -1, terminalSide = -1;
  if (options.controllingTerminal) {
    struct termios raw {};
    // Raw mode turns off echo and the translation of newlines, so result.terminal holds the bytes
    // as the program wrote them.
    cfmakeraw(&raw);
    if (openpty(&terminal, &terminalSide, nullptr, &raw, nullptr) != 0) {
      // Reported to the caller instead of thrown, so a test can tell a machine without
      // pseudo-terminals from a failure of the program.
      result.terminalUnavailable = true;
      return result;
    }
    // Both ends, like the pipes below, close at exec. The program keeps just the copies made by
    // dup2, which does not carry the flag over.
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    fcntl(terminalSide, F_SETFD, FD_CLOEXEC);
  }
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");
  // The names are taken now because the parent closes its write ends after the fork. With merged
  // streams descriptor 2 is a copy of the stdout pipe, so both targets are the same.
  result.outTarget = fdTarget(outPipe[1]);
  result.errTarget = options.mergeStreams ? result.outTarget : fdTarget(errPipe[1]);
  // Read before fork, and clockAfter after the child is reaped, so that a clock reading the child
  // prints falls between the two. clockMismatch relies on this.
  result.clockBefore = clockNow();
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    setsid();  // no controlling terminal unless one was asked for: /dev/tty cannot be opened
    if (terminalSide >= 0) {
      // Only a session leader without a terminal may claim one, which setsid has just made of the
      // child.
      if (ioctl(terminalSide, TIOCSCTTY, 0) != 0) _exit(kChildSetupFailed);
      dup2(terminalSide, 0);
    } else {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    dup2(outPipe[1], 1);
    dup2(options.mergeStreams ? outPipe[1] : errPipe[1], 2);
    // The working directory is entered before the ids are dropped, so it may be one the
    // unprivileged uid cannot reach. The separate exit codes 120, 121 and kChildSetupFailed show
    // which step failed. childSetup runs last, under the final identity and with its streams
    // redirected.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(120);
    if (options.identity == Identity::unprivileged && !dropToUnprivileged()) _exit(121);
    if (options.childSetup && !options.childSetup()) _exit(kChildSetupFailed);
    // execve does not search PATH, so program has to be a path. It returns only on failure, and
    // 127 is the shell's code for a command that was not found.
    execve(program.c_str(), argvPointers.data(), envPointers.data());
    _exit(127);
  }
  // While the parent held a write end, the pipe would not report end of file and collectChild
  // would wait forever. The same goes for its copy of the terminal side.
  close(outPipe[1]);
  close(errPipe[1]);
  if (terminalSide >= 0) close(terminalSide);
  collectChild(child, outPipe[0], errPipe[0], terminal, options.timeoutSeconds, result);
  result.clockAfter = clockNow();
  close(outPipe[0]);
  close(errPipe[0]);
  if (terminal >= 0) close(terminal);
  return result;
}

RunResult runLauncher(const Installation &installation, const RunOptions &options) {
  RunOptions effective = options;
  if (!effective.cwd) effective.cwd = installation.root;
  std::vector<std::string> env =
      effective.env.value_or(std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin"});
  // Added to a caller's own environment as well as to the default one, unless recordVariable is
  // off.
  if (effective.recordVariable) env.push_back(recordEntry(installation));
  effective.env = env;
  std::string argv0 = effective.argv0.value_or(installation.launcher());
  std::vector<std::string> command = {argv0};
  if (!effective.program) effective.program = installation.launcher();
  command.insert(command.end(), options.args.begin(), options.args.end());
  // Clears the record of an earlier run, so that readRecord returns nullopt when this run writes
  // none.
  unlink(installation.record().c_str());
  return runCommand(command, effective);
}

std::optional<Record> readRecord(const Installation &installation) {
  std::ifstream in(installation.record(), std::ios::binary);
  if (!in) return std::nullopt;
  Record record;
  std::string line;
  while (std::getline(in, line)) {
    std::size_t space = line.find(' ');
    // A line without a space gives npos, and substr then takes the whole line as the key, with an
    // empty value.
    std::string key = line.substr(0, space);
    std::string raw = space == std::string::npos ? "" : line.substr(space + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Undoes the escaping of values that must fit on one line: backslash-n is a newline, and a
      // backslash before another character stands for that character. Two backslashes followed by
      // n therefore give one backslash and the letter n, not a newline. A lone backslash at the
      // end is kept.
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        value += raw[i + 1] == 'n' ? '\n' : raw[i + 1];
        ++i;
      } else {
        value += raw[i];
      }
    }
    // argv, env and penv lines accumulate in file order; for the other keys the last line wins.
    // Keys not listed here land in state under their own name.
    if (key == "argc") record.argc = std::stoi(value);
    else if (key == "argv") record.argv.push_back(value);
    else if (key == "env") record.env.push_back(value);
    else if (key == "cwd") record.cwd = value;
    else if (key == "fd0") record.fd0 = value;
    else if (key == "fd1") record.fd1 = value;
    else if (key == "fd2") record.fd2 = value;
    else if (key == "threads") record.threads = std::stoi(value);
    else if (key == "penv") record.processEnv.push_back(value);
    else if (key == "library") record.library = value;
    else if (key == "exit_fd1") record.exitFd1 = value;
    else if (key == "exit_fd2") record.exitFd2 = value;
    else record.state[key] = value;
  }
  return record;
}

namespace {

// The first 64 characters openssl dgst -r prints, or empty.
std::string opensslSha3(const std::vector<std::string> &extra, const std::string &path) {
  std::vector<std::string> command = {"openssl", "dgst", "-sha3-256", "-r"};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back(path);
  RunOptions options;
  // runCommand executes without a PATH search, so the full path is given here while argv[0] stays
  // "openssl".
  options.program = "/usr/bin/openssl";
  RunResult result = runCommand(command, options);
  return result.exitCode == 0 && result.out.size() >= 64 ? result.out.substr(0, 64) : "";
}

}  // namespace

std::string opensslLaunchToken(const std::string &signatureFile, int startTime,
                               const std::string &word1, const std::string &word2) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(startTime));
  // The start time in lower-case hex surrounds both words: 255 with words A and B gives
  // "ffAffBff". The SHA3-256 of this text, as 64 hex characters and not as 32 bytes, is then the
  // HMAC key for the signature file.
  std::string text = std::string(hex) + word1 + hex + word2 + hex;
  char textTemplate[] = "/tmp/krvt-token-XXXXXX";
  int fd = mkstemp(textTemplate);
  if (fd < 0) fail("mkstemp");
  // mkstemp serves just to reserve a name; writeFile removes that file and creates its own in its
  // place.
  close(fd);
  writeFile(textTemplate, text);
  std::string key = opensslSha3({}, textTemplate);
  unlink(textTemplate);
  return key.empty() ? "" : opensslSha3({"-hmac", key}, signatureFile);
}

std::string installationKeyText() {
  std::string constant = KRV_KEY_CONSTANT, key;
  for (std::size_t i = 0; i < 32; ++i) {
    // Each pair of hex digits is one byte of the constant, 32 bytes in all. The mask's four bytes
    // are applied from the highest down and repeat: i = 0, 1, 2, 3 shift by 24, 16, 8, 0, and i =
    // 4 starts at 24 again. With a mask of 0x01020304, bytes 0 and 4 would both be xored with 01.
    unsigned byte = std::stoul(constant.substr(2 * i, 2), nullptr, 16);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x",
                  byte ^ ((KRV_KEY_MASK >> (8 * (3 - i % 4))) & 0xff));
    key += digits;
  }
  return key;
}

std::string opensslSignature(const std::string &path) {
  std::string signature = opensslSha3({"-hmac", installationKeyText()}, path);
  // EXPECT records the failure and goes on, so the caller gets the empty string and the message
  // names the file.
  EXPECT_EQ(signature.size(), 64u) << "openssl failed on " << path;
  return signature;
}

std::string libtomcryptSignature(const std::string &path) {
  // The key is the 64 hex characters themselves, the same text opensslSignature hands to openssl,
  // so the two functions compute one HMAC through separate libraries.
  std::string key = installationKeyText(), data = readFile(path);
  unsigned char signature[32];
  unsigned long length = sizeof signature;
  // Its own registry index: find_hash would find any other "sha3-256" first.
  int hash = register_hash(&sha3_256_desc);
  if (hash == -1 ||
      hmac_memory(hash, reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                  reinterpret_cast<const unsigned char *>(data.data()), data.size(), signature,
                  &length) != CRYPT_OK) {
    fail("LibTomCrypt's HMAC");
  }
  char hex[65];
  // Each call writes two digits and a zero, and the next call overwrites that zero; the last one
  // lands in hex[64].
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", signature[i]);
  return hex;
}

std::string launcherPath(const Installation &installation, const std::string &relative) {
  // Paths in bin get a double slash after the installation folder, others a single one:
  // "bin/KRV.pm" gives DIR//bin/KRV.pm and "lib64/libkrv.so" gives DIR/lib64/libkrv.so. Comparing
  // with "bin/" keeps a name such as "binary" out.
  bool script = relative == "bin" || relative.rfind("bin/", 0) == 0;
  return realPath(installation.dir) + (script ? "//" : "/") + relative;
}

namespace {
// The list noteFile appends to, set by walkOrder before its walk because nftw carries no user
// data.
std::vector<std::string> *walkSeen = nullptr;
int noteFile(const char *path, const struct stat *, int type, struct FTW *) {
  if (type == FTW_F) walkSeen->push_back(path);
  return 0;
}
}  // namespace

std::vector<std::string> walkOrder(const std::string &tree) {
  std::vector<std::string> order;
  walkSeen = &order;
  // The result is in the order nftw meets the files, which is the directory's own and not sorted.
  // FTW_MOUNT stays on one file system, and links are not listed since FTW_PHYS reports them as
  // FTW_SL.
  nftw(tree.c_str(), noteFile, 30, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
  return order;
}

std::string statusFilePath(const std::string &invocationDir) {
  return invocationDir + "/krv-remote-results/ApplicationLogs/status.txt";
}

void makeStatusFile(const std::string &invocationDir, const std::string &content) {
  makeDirectories(invocationDir + "/krv-remote-results/ApplicationLogs");
  writeFile(statusFilePath(invocationDir), content);
}

// What a file holding under contains after over is written from its start without truncation:
// "abcdef" and "XY" give "XYcdef". If over is at least as long, nothing of under remains.
std::string overwrite(const std::string &under, const std::string &over) {
  return over.size() >= under.size() ? over : over + under.substr(over.size());
}

long clockNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // Keeps the low 31 bits, so the value is not negative and starts again at 0 after 2147483647.
  return static_cast<long>(now.tv_sec & 0x7fffffff);
}

namespace {

// When the bits wrapped during the run, clockBefore is larger than clockAfter and the window has
// two parts. From 2147483646 to 3, both 2147483647 and 2 are inside, while 50 is not.
bool inClockWindow(long value, const RunResult &result) {
  if (result.clockBefore <= result.clockAfter) {
    return value >= result.clockBefore && value <= result.clockAfter;
  }
  return value >= result.clockBefore || value <= result.clockAfter;  // the low bits wrapped
}

std::string describeAt(const std::string &text, std::size_t at) {
  std::string shown = text.substr(at, 60);
  return "at byte " + std::to_string(at) + ": \"" + shown + "\"";
}

}  // namespace

// Compares text with pattern piece by piece: a literal stretch, then a clock reading for each
// "{T}". Returns an empty string for a match and otherwise a description of the first difference.
std::string clockMismatch(const std::string &text, const std::string &pattern,
                          const RunResult &result) {
  constexpr std::string_view kMark = "{T}";
  std::size_t at = 0, from = 0;
  long previous = -1;
  for (;;) {
    std::size_t mark = pattern.find(kMark, from);
    // Without a further mark the length is npos, so literal is the rest of the pattern, and the
    // text must then end exactly where it does.
    std::string literal = pattern.substr(from, mark == std::string::npos ? mark : mark - from);
    if (text.compare(at, literal.size(), literal) != 0) {
      return "expected " + describeAt(pattern, from) + "\n     got " + describeAt(text, at);
    }
    at += literal.size();
    if (mark == std::string::npos) {
      if (at != text.size()) return "unexpected text " + describeAt(text, at);
      return "";
    }
    std::size_t digits = at;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // The largest reading, 2147483647, has ten digits. The limit also keeps stol within range.
    if (digits == at || digits - at > 10) return "expected a clock reading " + describeAt(text, at);
    long value = std::stol(text.substr(at, digits - at));
    if (!inClockWindow(value, result)) {
      return "clock reading " + std::to_string(value) + " outside [" +
             std::to_string(result.clockBefore) + ", " + std::to_string(result.clockAfter) + "]";
    }
    // Readings may repeat but not go back. After a wrap a later reading can rightly be smaller, so
    // the order is not checked then.
    if (previous > value && result.clockBefore <= result.clockAfter) {
      return "clock reading " + std::to_string(value) + " before the earlier " +
             std::to_string(previous);
    }
    previous = value;
    at = digits;
    from = mark + kMark.size();
  }
}

// Returns the output up to and including the line that starts with kLast, without the per-tree
// lines between the start and end of the sweep. If no such line comes, out is returned whole, with
// those lines still in it.
std::string throughCleanup(const std::string &out) {
  // A launcher text up to its first value: what each line of it starts with.
  auto fixedStart = [](std::string_view text) { return text.substr(0, text.find('%')); };
  const std::string_view kLast = fixedStart(kTimingSweepDone);
  const std::string_view kSweepStart = fixedStart(kTraceSweepStart);
  const std::string_view kSweepEnd = kTraceSweepDone;
  const std::string_view kSweepLines[] = {fixedStart(kTraceTreeStart),
                                           fixedStart(kTraceTreeDone)};
  std::string kept;
  bool inSweep = false;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    // Includes the newline in the line; a last line without one runs to the end of out.
    end = end == std::string::npos ? out.size() : end + 1;
    std::string_view line(out.data() + at, end - at);
    at = end;
    bool sweepLine = false;
    for (std::string_view prefix : kSweepLines) sweepLine = sweepLine || line.starts_with(prefix);
    // Tested before inSweep changes, so the line that opens the sweep is judged as outside it.
    // Lines with the same prefixes outside the sweep are kept.
    if (!(inSweep && sweepLine)) kept.append(line);
    if (line.starts_with(kSweepStart)) inSweep = true;
    if (line.starts_with(kSweepEnd)) inSweep = false;
    if (line.starts_with(kLast)) return kept;
  }
  return out;
}

std::string realPath(const std::string &path) {
  // With a null buffer realpath allocates the result, which is why it is freed below. The path has
  // to exist, or this throws.
  char *resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) fail("realpath " + path);
  std::string result = resolved;
  std::free(resolved);
  return result;
}

void chownTree(const std::string &path, unsigned uid) {
  chownUid = uid;
  if (nftw(path.c_str(), chownEntry, 30, FTW_PHYS) != 0) fail("chown " + path);
}

// Forks without exec, so body runs on a copy of the test's memory and what it changes there does
// not reach the parent. Results come back as output, exit code or signal.
RunResult runInChild(const std::function<void()> &body, int timeoutSeconds) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");
  // Nothing of this process's pending output may be written twice.
  std::fflush(stdout);
  std::fflush(stderr);
  RunResult result;
  result.outTarget = fdTarget(outPipe[1]);
  result.errTarget = fdTarget(errPipe[1]);
  result.clockBefore = clockNow();
  pid_t child = fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    body();
    // exit, unlike _exit, flushes what body printed through stdio. It does not unwind the stack,
    // so the parent's local objects, such as a TempDir, are not destroyed by the child.
    // kChildReturned tells a body that returned from one that ended the process itself.
    std::exit(kChildReturned);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  collectChild(child, outPipe[0], errPipe[0], -1, timeoutSeconds, result);
  result.clockAfter = clockNow();
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

std::string captureStdout(const std::function<void()> &body) {
  // Sends out text buffered earlier, which would otherwise end up in the capture. The second
  // flush, before descriptor 1 is restored, does the same for body's own text.
  std::fflush(stdout);
  char name[] = "/tmp/krvt-out-XXXXXX";
  int file = mkstemp(name);
  if (file < 0) fail("mkstemp");
  // The open descriptor keeps the file alive without a name. A file, unlike a pipe, has no small
  // capacity at which body would block with nobody reading.
  unlink(name);
  int saved = dup(1);
  dup2(file, 1);
  body();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string printed;
  // Descriptor 1 shared this file offset, which now stands behind the last byte written.
  lseek(file, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = read(file, buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<std::size_t>(got));
  close(file);
  return printed;
}

namespace {

std::string contentDigest(const char *path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO and O_NOFOLLOW refuses a link. An error
  // becomes part of the returned text instead of an exception, so a tree with unreadable files can
  // still be compared.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("unreadable: ") + std::strerror(errno);
  hash_state state;
  sha256_init(&state);
  unsigned char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    sha256_process(&state, buffer, static_cast<unsigned long>(got));
  }
  close(fd);
  unsigned char digest[32];
  sha256_done(&state, digest);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return got < 0 ? "read failed" : hex;
}

// State for digestEntry, set by treeDigest before each walk, as nftw has no argument for it.
std::map<std::string, std::string> *digestInto = nullptr;
std::size_t digestRootLength = 0;
bool digestContents = true;

int digestEntry(const char *path, const struct stat *status, int type, struct FTW *) {
  std::ostringstream entry;
  // For FTW_NS the stat buffer is undefined and must not be read.
  if (type == FTW_NS) {
    entry << "no status";
  } else {
    // The access time is left out, since contentDigest's own reads could change it and make two
    // digests of an untouched tree differ.
    entry << std::oct << status->st_mode << std::dec << " " << status->st_uid << ":"
          << status->st_gid << " " << status->st_size << " " << status->st_mtim.tv_sec << "."
          << status->st_mtim.tv_nsec << " " << status->st_ctim.tv_sec << "."
          << status->st_ctim.tv_nsec << " ";
    if (S_ISREG(status->st_mode)) {
      if (digestContents) entry << contentDigest(path);
    } else if (S_ISLNK(status->st_mode)) {
      char target[PATH_MAX];
      ssize_t length = readlink(path, target, sizeof target);
      entry << "-> " << std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
    } else if (S_ISCHR(status->st_mode) || S_ISBLK(status->st_mode)) {
      entry << "device " << status->st_rdev;
    }
  }
  (*digestInto)[std::string(path + std::min(digestRootLength, std::strlen(path)))] = entry.str();
  return 0;
}

}  // namespace

std::map<std::string, std::string> treeDigest(const std::string &dir, bool contents) {
  std::map<std::string, std::string> digest;
  digestInto = &digest;
  digestContents = contents;
  // Keys are paths with this many leading characters cut off: under "/tmp/x", the file
  // "/tmp/x/d/f" is listed as "/d/f" and the root as an empty key. Digests of trees in different
  // places thus share their keys.
  digestRootLength = dir.size();
  if (nftw(dir.c_str(), digestEntry, 30, FTW_PHYS) != 0) fail("digest " + dir);
  digestInto = nullptr;
  return digest;
}

// Returns an empty string on success, else the step that failed. It changes the mount namespace of
// the calling process, so it belongs in a child, as in splitOverlayUnavailable; the mounts go away
// with the namespace.
std::string mountSplitOverlay(const std::string &dir, const std::string &scratch) {
  const std::string lower = scratch + "/lower", upper = scratch + "/upper";
  auto failed = [](const std::string &what) { return what + ": " + std::strerror(errno); };
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare");
  // A new namespace can still share mount events with the old one. Making the whole tree private
  // keeps the mounts below from appearing outside.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private /");
  makeDirectories(lower);
  makeDirectories(upper);
  // Two separate tmpfs give the lower and upper layers different devices. The data and work
  // folders are made after the mounts, which would hide them otherwise, and share one tmpfs
  // because overlayfs requires that.
  if (mount("none", lower.c_str(), "tmpfs", 0, nullptr) != 0) return failed("tmpfs " + lower);
  if (mount("none", upper.c_str(), "tmpfs", 0, nullptr) != 0) return failed("tmpfs " + upper);
  makeDirectories(upper + "/data");
  makeDirectories(upper + "/work");
  // Copies the content, hidden files included, before the overlay covers dir, so the tree then
  // shows the same files at the same paths. The single quotes mean that neither path may contain
  // one.
  std::string copy = "cp -a '" + dir + "/.' '" + lower + "/'";
  if (std::system(copy.c_str()) != 0) return "cannot copy " + dir;
  std::string options =
      "lowerdir=" + lower + ",upperdir=" + upper + "/data,workdir=" + upper + "/work";
  if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
    return failed("overlay on " + dir);
  }
  return "";
}

const char *splitOverlayUnavailable() {
  // The probe runs once per process and its answer is kept. The returned pointer refers to this
  // static string and stays valid; nullptr means that the overlay works.
  static const std::string reason = [] {
    if (!runningAsRoot()) return std::string("mounting an overlay needs root");
    TempDir dir;
    makeDirectories(dir.path + "/tree/d");
    writeFile(dir.path + "/tree/d/f", "file");
    RunResult run = runInChild([&] {
      std::string problem = mountSplitOverlay(dir.path + "/tree", dir.path + "/layers");
      struct stat folder {};
      struct stat file {};
      if (problem.empty() && (lstat((dir.path + "/tree/d").c_str(), &folder) != 0 ||
                              lstat((dir.path + "/tree/d/f").c_str(), &file) != 0)) {
        problem = "stat";
      }
      // Only an overlay whose files report another device than its folders shows the fault.
      if (problem.empty() && folder.st_dev == file.st_dev) problem = "one device for all";
      std::printf("%s", problem.c_str());
    });
    // The child prints its problem, so success is the pair of a body that returned and no output.
    if (run.exitCode == kChildReturned && run.out.empty()) return std::string();
    return "this machine lets no test mount an overlay of two tmpfs (" + run.out + ")";
  }();
  return reason.empty() ? nullptr : reason.c_str();
}

bool stdoutReaderGone() {
  int ends[2];
  if (pipe(ends) != 0) return false;
  close(ends[0]);
  // An ignored SIGPIPE would be inherited through exec. With the default action, a write to the
  // pipe without a reader ends the program unless it handles the signal itself.
  signal(SIGPIPE, SIG_DFL);
  return dup2(ends[1], 1) == 1 && close(ends[1]) == 0;
}

namespace {

// The file offset of the descriptor of pid that is open on path, or -1.
long long readOffset(pid_t pid, const std::string &path) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR *dir = opendir(fds.c_str());
  if (dir == nullptr) return -1;
  long long offset = -1;
  while (dirent *entry = readdir(dir)) {
    char target[PATH_MAX];
    ssize_t length = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    // Skips descriptors that are open on something else or were closed since the folder was
    // listed. If several are open on path, the largest offset counts.
    if (length <= 0 || std::string(target, static_cast<std::size_t>(length)) != path) continue;
    std::string info = "/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name;
    std::FILE *stream = std::fopen(info.c_str(), "re");
    if (stream == nullptr) continue;
    long long position = -1;
    if (std::fscanf(stream, "pos: %lld", &position) == 1) offset = std::max(offset, position);
    std::fclose(stream);
  }
  closedir(dir);
  return offset;
}

}  // namespace

bool extendOnceRead(const std::string &path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return false;
  // The links in /proc name the resolved path, so readOffset must be given that one for its
  // comparison.
  const std::string target = resolved;
  // Taken before fork. The pid stays the same when this process later executes another program, so
  // the writer can go on watching it.
  pid_t reader = getpid();
  pid_t writer = fork();
  // The caller returns at once, with false if fork failed; the writer lives on beside it and
  // leaves through _exit below.
  if (writer != 0) return writer > 0;
  for (int fd = 0; fd < 1024; ++fd) close(fd);  // the reader's pipes stay its own
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Once the reader ends, the writer gets another parent and getppid changes. The 30 second limit
  // ends the wait if the reader never reads the file.
  auto readerAlive = [&] {
    return getppid() == reader && std::chrono::steady_clock::now() < deadline;
  };
  while (readerAlive() && readOffset(reader, target) <= 0) usleep(100);
  int fd = open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const std::string block(64 * 1024, 'g');
  // Appends blocks of 65536 bytes, at most 1024 of them or 64 MiB, while the reader lives. A
  // failed open skips the loop and a short write ends it.
  for (std::size_t total = 0; fd >= 0 && readerAlive() && total < (64u << 20);
       total += block.size()) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  _exit(0);
}

RunResult minisign(const std::vector<std::string> &args) {
  std::vector<std::string> command = {minisignBinary()};
  command.insert(command.end(), args.begin(), args.end());
  return runCommand(command);
}

std::string makeKeyPair(const std::string &dir, const std::string &name) {
  std::string key = dir + "/" + name;
  // -W makes a key without a password, so minisign does not prompt. The returned key is the common
  // stem of both files, which keyIdOf and minisignFile extend with ".pub" and ".key".
  RunResult made = minisign({"-G", "-W", "-p", key + ".pub", "-s", key + ".key"});
  EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
  return key;
}

std::string keyIdOf(const std::string &key) {
  std::string comment = readFile(key + ".pub");
  comment = comment.substr(0, comment.find('\n'));
  // minisign's comment drops the id's leading zeros; the launcher and
  // krv-sign show all 16 digits.
  std::string id = comment.substr(comment.rfind(' ') + 1);
  // The id is the last word of the first line. "1A2B" gets twelve zeros in front; an id of 16
  // digits or more is left as it is.
  return std::string(id.size() < 16 ? 16 - id.size() : 0, '0') + id;
}

void minisignFile(const std::string &file, const std::string &key,
                  const std::vector<std::string> &extra) {
  std::vector<std::string> args = {"-S", "-s", key + ".key", "-t", "krv release 1.0"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-m", file});
  RunResult signedIt = minisign(args);
  EXPECT_EQ(signedIt.exitCode, 0) << signedIt.out << signedIt.err;
}

std::string replaceLine(const std::string &text, int line, const std::string &with) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
  return text.substr(0, start) + with + text.substr(text.find('\n', start));
}

}  // namespace krvtest
