// SPDX-License-Identifier: ISC
// libkrv.so: runs the application's entry script on the system's Perl,
// embedded in the caller's process, and returns its exit status.
#include "runtime/runperl.h"
#include "runtime/verified_load.h"

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>
#include <fcntl.h>
#include <pthread.h>
#include <tomcrypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <span>

#include "krv_settings.h"

extern "C" void boot_DynaLoader(pTHX_ CV *cv);

namespace {

// Failures of the library itself, told apart from the script's own statuses
// only by being reported on standard error.
constexpr int kRuntimeFailure = 255;

// Perl's process-wide set-up and tear-down are made to run once per process.
bool interpreterUsed = false;

// The installation's own module folder, put first on @INC for this run.
char *applicationModulePath = nullptr;

// The process that called RunPerl. A process the application forks returns
// from the interpreter too, and must not go on into its caller.
pid_t callerProcess = 0;

// Perl would take switches and module folders from these while it starts,
// which would let whoever sets the caller's environment run code that no
// signature covers. They stay in %ENV for the commands the script starts.
constexpr const char *kCodeLoadingVariables[] = {"PERL5OPT=", "PERL5LIB=", "PERLLIB=",
                                                 "PERL_USE_UNSAFE_INC="};
// Code perl compiles in place of its debugger's, read once %ENV is made: it
// is kept from %ENV too.
constexpr const char *kCodeVariables[] = {"PERL5DB="};

bool startsWithAny(const char *entry, std::span<const char *const> prefixes) {
  for (const char *prefix : prefixes) {
    if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

bool loadsCode(const char *entry) {
  return startsWithAny(entry, kCodeLoadingVariables) || startsWithAny(entry, kCodeVariables);
}

bool isCode(const char *entry) { return startsWithAny(entry, kCodeVariables); }

// env without the entries drop picks. Null when memory runs out.
char **environmentWithout(char *const *env, bool (*drop)(const char *)) {
  std::size_t count = 0;
  while (env[count] != nullptr) ++count;
  auto *kept = static_cast<char **>(std::malloc((count + 1) * sizeof(char *)));
  if (kept == nullptr) return nullptr;
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!drop(env[i])) kept[next++] = env[i];
  }
  kept[next] = nullptr;
  return kept;
}

// DIR/lib64/perl for an entry script DIR/<folder>/<name>. The installation is
// found from the script's absolute path alone, never from the current
// directory, which the caller may not have managed to change. Null when
// memory runs out.
char *modulePathFor(const char *scriptPath) {
  std::size_t end = std::strlen(scriptPath);
  for (int level = 0; level < 2; ++level) {
    while (end > 0 && scriptPath[end - 1] != '/') --end;
    while (end > 0 && scriptPath[end - 1] == '/') --end;
  }
  static constexpr char kModuleFolder[] = "/lib64/perl";
  auto *path = static_cast<char *>(std::malloc(end + sizeof kModuleFolder));
  if (path == nullptr) return nullptr;
  std::memcpy(path, scriptPath, end);
  std::memcpy(path + end, kModuleFolder, sizeof kModuleFolder);
  return path;
}

// Perl takes $^X from /proc/self/exe, which is the launcher: a program that
// starts "another perl" through it would start the launcher again. It names
// the system perl whose libperl runs here instead, tainted as perl's own is.
void pointCaretXAtSystemPerl(pTHX) {
  SV *caretX = get_sv("\030", GV_ADD);
  TAINT;
  sv_setpv(caretX, KRV_SYSTEM_PERL);
  TAINT_NOT;
}

// ---- The launch token, built in: an entry script checks it without
// loading a module (KRV::LaunchToken gives the same answers in Perl).

constexpr std::size_t kDigestSize = 32;

void writeHex(const unsigned char *bytes, std::size_t count, char *text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  text[2 * count] = '\0';
}

// The registry's "sha3-256": the launcher has put libgcrypt's there first,
// which hashes as its own token does; elsewhere LibTomCrypt's own.
int sha3Hash() {
  if (register_hash(&sha3_256_desc) == -1) return -1;
  return find_hash("sha3-256");
}

// The whole file at path into content, as Perl's slurping read gives it;
// false with errno set when it cannot be opened or read.
bool slurp(pTHX_ const char *path, SV *content) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char piece[65536];
  for (;;) {
    ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    sv_catpvn(content, piece, static_cast<STRLEN>(got));
  }
  return close(fd) == 0;
}

// KRV::Runtime::launchToken($startTime, $signatureFile): the 64-digit launch
// token, or undef with $! set when the file cannot be read.
void launchTokenBuiltin(pTHX_ CV *cv) {
  dXSARGS;
  if (items != 2) croak_xs_usage(cv, "startTime, signatureFile");
  SV *startSv = ST(0);
  // Perl's %x of the value: a negative one as its two's complement.
  UV start = SvIOK_UV(startSv) ? SvUV(startSv) : static_cast<UV>(SvIV(startSv));
  const char *path = SvPV_nolen(ST(1));
  SV *content = sv_2mortal(newSVpvs(""));
  if (!slurp(aTHX_ path, content)) XSRETURN_EMPTY;
  STRLEN contentLength;
  const char *contentBytes = SvPV_const(content, contentLength);
  char text[3 * 16 + sizeof KRV_TOKEN_WORD1 + sizeof KRV_TOKEN_WORD2];
  std::snprintf(text, sizeof text, "%" UVxf "%s%" UVxf "%s%" UVxf, start, KRV_TOKEN_WORD1, start,
                KRV_TOKEN_WORD2, start);
  int hash = sha3Hash();
  unsigned char digest[kDigestSize];
  unsigned long length = sizeof digest;
  int code = hash < 0 ? CRYPT_INVALID_HASH
                      : hash_memory(hash, reinterpret_cast<const unsigned char *>(text),
                                    std::strlen(text), digest, &length);
  char key[2 * kDigestSize + 1];
  if (code == CRYPT_OK) {
    writeHex(digest, sizeof digest, key);
    length = sizeof digest;
    code = hmac_memory(hash, reinterpret_cast<const unsigned char *>(key), 2 * kDigestSize,
                       reinterpret_cast<const unsigned char *>(contentBytes), contentLength,
                       digest, &length);
  }
  if (code != CRYPT_OK) Perl_croak(aTHX_ "launch token: %s", error_to_string(code));
  char token[2 * kDigestSize + 1];
  writeHex(digest, sizeof digest, token);
  ST(0) = sv_2mortal(newSVpvn(token, 2 * kDigestSize));
  XSRETURN(1);
}

// KRV::Runtime::tokensEqual($left, $right): whether both texts are equal,
// in a time that does not depend on where they differ.
void tokensEqualBuiltin(pTHX_ CV *cv) {
  dXSARGS;
  if (items != 2) croak_xs_usage(cv, "left, right");
  SV *left = ST(0);
  SV *right = ST(1);
  STRLEN leftLength, rightLength;
  const char *leftText = SvPV_const(left, leftLength);
  const char *rightText = SvPV_const(right, rightLength);
  if (SvUTF8(left) != SvUTF8(right)) {
    // Characters are compared, not their encodings.
    left = sv_2mortal(newSVpvn_flags(leftText, leftLength, SvUTF8(left) ? SVf_UTF8 : 0));
    right = sv_2mortal(newSVpvn_flags(rightText, rightLength, SvUTF8(right) ? SVf_UTF8 : 0));
    sv_utf8_upgrade(left);
    sv_utf8_upgrade(right);
    leftText = SvPV_const(left, leftLength);
    rightText = SvPV_const(right, rightLength);
  }
  STRLEN leftChars = SvUTF8(left) ? utf8_length(reinterpret_cast<const U8 *>(leftText),
                                                  reinterpret_cast<const U8 *>(leftText) + leftLength)
                                   : leftLength;
  STRLEN rightChars =
      SvUTF8(right) ? utf8_length(reinterpret_cast<const U8 *>(rightText),
                                  reinterpret_cast<const U8 *>(rightText) + rightLength)
                    : rightLength;
  if (leftChars != rightChars) {
    ST(0) = sv_2mortal(newSViv(0));
    XSRETURN(1);
  }
  // As many characters in encodings of other lengths differ somewhere.
  unsigned char difference = leftLength != rightLength;
  for (STRLEN i = 0; i < std::min(leftLength, rightLength); ++i) {
    difference |= leftText[i] ^ rightText[i];
  }
  ST(0) = difference == 0 ? &PL_sv_yes : &PL_sv_no;
  XSRETURN(1);
}

// Runs after Perl has built @INC and before the script compiles.
void xs_init(pTHX) {
  newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, __FILE__);
  newXS("KRV::Runtime::launchToken", launchTokenBuiltin, __FILE__);
  newXS("KRV::Runtime::tokensEqual", tokensEqualBuiltin, __FILE__);
  pointCaretXAtSystemPerl(aTHX);
  AV *inc = GvAVn(PL_incgv);
  av_unshift(inc, 1);
  av_store(inc, 0, newSVpv(applicationModulePath, 0));
  installVerifiedLoading(aTHX);
}

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where perl reads switches on a script's first line: a "#!" line, after the
// word that holds "perl" ("perl -" preferred), past blanks and at a '-'.
// Null when the line has none.
const char *shebangSwitches(const char *line) {
  while (isBlank(*line)) ++line;
  if (line[0] == ':' && line[1] != ':') ++line;
  if (line[0] != '#' || line[1] != '!') return nullptr;
  const char *at = std::strstr(line, "perl -");
  if (at == nullptr) at = std::strstr(line, "perl");
  if (at == nullptr) return nullptr;
  while (*at != '\0' && !isBlank(*at)) ++at;
  while (*at == ' ' || *at == '\t') ++at;
  return *at == '-' ? at + 1 : nullptr;
}

// The taint switch among a #! line's switches, walked as perl walks them:
// 'T' when -T is there (it wins over -t, as on perl's command line), 't' for
// -t alone, else 0. The argument of another switch (-I/opt/T, -Dt) is no
// switch; a switch perl refuses on a #! line ends the walk, perl reports it.
char taintSwitchAmong(const char *at) {
  char found = 0;
  for (;;) {
    const char c = *at;
    if (c == 'T' || c == 't') {
      if (found != 'T') found = c;
      ++at;
    } else if (c != '\0' && std::strchr("acnpsuUwWX", c) != nullptr) {
      ++at;
    } else if (c == '0' || c == 'l') {
      at += c == 'l';
      if (at[0] == '0' && at[1] == 'x') {
        at += 2;
        while (std::isxdigit(static_cast<unsigned char>(*at))) ++at;
      } else {
        for (int digits = 0; digits < 4 && *at >= '0' && *at <= '7'; ++digits) ++at;
      }
    } else if (c == 'd') {
      ++at;
      if (*at == 't' && !std::isalnum(static_cast<unsigned char>(at[1]))) ++at;
      if (*at == ':' || *at == '=') break;  // the rest of the line is the module's
    } else if (c == 'D') {
      for (++at; std::isalnum(static_cast<unsigned char>(*at)) || *at == '_';) ++at;
    } else if (c == 'C' || c == 'F') {
      while (*at != '\0' && !isBlank(*at)) ++at;
    } else if (c == 'i') {
      while (*at != '\0' && !isBlank(*at)) ++at;
      if (*at != '\0') ++at;
      if (*at == '-') ++at;
    } else if (c == 'I') {
      // The folder, then any further words, up to the next word with a '-'.
      for (++at; isBlank(*at);) ++at;
      if (*at == '\0') break;
      do {
        while (*at != '\0' && !isBlank(*at)) ++at;
        while (isBlank(*at)) ++at;
      } while (*at != '\0' && *at != '-');
      if (*at != '-') break;
      ++at;
    } else if (c == ' ') {
      while (*at == ' ') ++at;
      if (*at != '-') break;
      ++at;
    } else {
      break;
    }
  }
  return found;
}

// The taint switch that the first line of the script asks for, or 0. Only a
// regular file is read, so that a FIFO there is left to perl untouched.
char taintSwitchOf(const char *scriptPath) {
  int fd = open(scriptPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat status;
  FILE *script = nullptr;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      (script = fdopen(fd, "r")) == nullptr) {
    close(fd);
    return 0;
  }
  char *line = nullptr;
  std::size_t capacity = 0;
  char found = 0;
  if (getline(&line, &capacity, script) > 0) {
    const char *switches = shebangSwitches(line);
    if (switches != nullptr) found = taintSwitchAmong(switches);
  }
  std::free(line);
  std::fclose(script);
  return found;
}

// Room for the switch as perl_parse gets it; perl may write to its arguments.
char taintArgument[] = "-T";

// The arguments perl_parse gets: argv, with the taint switch the script's #!
// line asks for put before the script, as the kernel would have put it, so
// that perl then accepts it on that line. $0 and @ARGV are the same either
// way. Null when memory runs out.
char **interpreterArguments(int argc, char **argv, int *count) {
  const char taint = taintSwitchOf(argv[1]);
  auto *arguments = static_cast<char **>(std::malloc((argc + 2) * sizeof(char *)));
  if (arguments == nullptr) return nullptr;
  int next = 0;
  arguments[next++] = argv[0];
  if (taint != 0) {
    taintArgument[1] = taint;
    arguments[next++] = taintArgument;
  }
  for (int i = 1; i < argc; ++i) arguments[next++] = argv[i];
  arguments[next] = nullptr;
  *count = next;
  return arguments;
}

// Perl's own handlers would run on a freed interpreter once RunPerl is done:
// a signal that comes then gets its default action, as after perl's main.
void restoreDefaultSignalHandlers(pTHX) {
  for (int i = 1; PL_sig_name[i] != nullptr; ++i) {
    if (rsignal_state(PL_sig_num[i]) == PL_csighandlerp) {
      rsignal(PL_sig_num[i], reinterpret_cast<Sighandler_t>(SIG_DFL));
    }
  }
}

// ---- exit in a thread of the application.
//
// Under perl an exit in a thread (threads without set_thread_exit_only) ends
// the whole process with libc's exit, called on that thread: here it would
// leave the caller without RunPerl ever returning. Instead the exiting
// thread ends alone and hands its status to the main interpreter, which
// exits with it at its next statement (perl's own safe point for signals),
// as a main-thread exit would end it, without its END blocks, which perl does
// not run either.
PerlInterpreter *mainInterpreter = nullptr;
pthread_t runPerlThread;
std::atomic<bool> interpreterRunning{false};
std::atomic<int> threadExitStatus{-1};
despatch_signals_proc_t perlSignalHook = nullptr;

void exitOnThreadExit(pTHX) {
  perlSignalHook(aTHX);
  const int status = threadExitStatus.load();
  if (my_perl != mainInterpreter || status < 0) return;
  threadExitStatus.store(-1);
  if (PL_endav != nullptr) av_clear(PL_endav);
  my_exit(static_cast<U32>(status));
}

// Called by libc's exit on the thread that calls it, before anything else of
// the process is torn down.
void endThreadThatExits(int status, void *) {
  if (!interpreterRunning.load() || getpid() != callerProcess ||
      pthread_equal(pthread_self(), runPerlThread)) {
    return;
  }
  threadExitStatus.store(status & 255);
  mainInterpreter->Isig_pending = 1;
  pthread_exit(nullptr);
}

int runInterpreter(int argc, char **argv, char **env) {
  // As perl's main: Perl keeps the process environment in an array of its
  // own, frees the entry it replaces and gives the list back at the end.
  // With putenv it would lose the old entry at each change to %ENV.
  PL_use_safe_putenv = FALSE;
  PERL_SYS_INIT3(&argc, &argv, &env);
  // Perl's locks are held across fork, so that a child forked while another
  // thread holds one does not inherit it held; perl's main asks the same.
  PTHREAD_ATFORK(Perl_atfork_lock, Perl_atfork_unlock, Perl_atfork_unlock);
  PerlInterpreter *my_perl = perl_alloc();
  if (my_perl == nullptr) {
    PERL_SYS_TERM();
    return kRuntimeFailure;
  }
  perl_construct(my_perl);
  // As perl's main: at the end END blocks run, objects are destroyed and
  // output is flushed, but the rest of the interpreter is left for the
  // process's end rather than freed value by value. The sanitizer build
  // frees it all, so that its leak check still sees the project's own.
#ifndef KRV_SANITIZE
  PL_perl_destruct_level = 0;
#endif
  PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
  mainInterpreter = my_perl;
  runPerlThread = pthread_self();
  perlSignalHook = PL_signalhook;
  PL_signalhook = exitOnThreadExit;
  on_exit(endThreadThatExits, nullptr);
  interpreterRunning.store(true);
  if (perl_parse(my_perl, xs_init, argc, argv, env) == 0) perl_run(my_perl);
  restoreDefaultSignalHandlers(aTHX);
  // END blocks run here, and what the script printed is flushed.
  int status = perl_destruct(my_perl);
  interpreterRunning.store(false);
  perl_free(my_perl);
  PERL_SYS_TERM();
  return status;
}

// A process the application forked ends here with the status perl gives it:
// its END blocks have run and its output is flushed, and exit lets stdio and
// the exit handlers of loaded libraries finish as after perl's main. Only the
// caller's own process goes back to the caller.
void endForkedProcess(int status) {
  if (getpid() != callerProcess) std::exit(status);
}

int refuse(const char *why) {
  std::fflush(stdout);
  std::fprintf(stderr, "libkrv: %s\n", why);
  return kRuntimeFailure;
}

}  // namespace

extern "C" int RunPerl(int argc, char **argv, char **env) {
  if (interpreterUsed) return refuse("RunPerl runs once per process");
  interpreterUsed = true;
  callerProcess = getpid();
  // A relative or missing script would be looked for from the current
  // directory, or read from standard input, and a path starting with '-'
  // would be taken for a switch.
  if (argc < 2 || argv == nullptr || argv[1] == nullptr || argv[1][0] != '/') {
    return refuse("RunPerl needs the entry script's absolute path in argv[1]");
  }
  char *noEntries[] = {nullptr};
  if (env == nullptr) env = noEntries;

  char **callerEnvironment = environ;
  // The process environment Perl reads while it starts, and the list %ENV is made of.
  char **startEnvironment = environmentWithout(env, loadsCode);
  char **scriptEnvironment = environmentWithout(env, isCode);
  applicationModulePath = modulePathFor(argv[1]);
  // Perl reads the script, #! line included, from its checked copy when
  // verified loading is on.
  char **scriptArguments = verifiedArguments(argc, argv);
  int count = 0;
  char **arguments =
      scriptArguments == nullptr ? nullptr : interpreterArguments(argc, scriptArguments, &count);
  if (startEnvironment == nullptr || scriptEnvironment == nullptr ||
      applicationModulePath == nullptr || arguments == nullptr) {
    return refuse("out of memory");
  }
  // While the script runs the process environment mirrors %ENV, so that the
  // commands it starts get it. Perl empties the process environment before
  // it fills %ENV; it does so in this private list, so the caller's
  // own list stays intact and is back in place afterwards.
  environ = startEnvironment;
  int status = runInterpreter(count, arguments, scriptEnvironment);
  endForkedProcess(status);
  environ = callerEnvironment;

  std::free(arguments);
  std::free(scriptArguments);
  std::free(startEnvironment);
  std::free(scriptEnvironment);
  std::free(applicationModulePath);
  applicationModulePath = nullptr;
  return status;
}
