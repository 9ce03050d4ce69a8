// SPDX-License-Identifier: ISC
// The bottom layer: the process-wide state the start-up stages share, and the
// helpers every stage uses (string joining, timing lines, status messages).
// It depends on nothing else of the project, so any folder may include it.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

struct krvsignode;
inline constexpr int kSignatureBuckets = 256;
// The signature file's name in the installation directory: the launcher, the
// token and krv-sign all take it from here.
inline constexpr char kSignatureFileName[] = "krv.sig";
using SignatureTable = krvsignode *[kSignatureBuckets];

// Every process-wide variable, once: X(reset, type, name). The list declares
// and defines them, exports and records them in the tests, and resets them, so
// a new variable is one line here. `reset` is what resetProcessState does:
//   Flag    set to 0
//   Owned   released with free, then null
//   Stream  closed with fclose, then null
//   Kept    left alone: built once per process and kept until it ends
#define KRV_PROCESS_STATE(X)                                                           \
  X(Flag, int, debugEnabled)        /* 0 off, 1 trace lines, 2 trace lines and listings */ \
  X(Flag, int, isremote)            /* "-rs" seen */                                    \
  X(Flag, int, nofaildeps)          /* "--nodep" seen */                                \
  X(Flag, int, rungui)              /* a caller argument contains "--gui" */            \
  X(Flag, int, updatestatus)        /* 1 while status reporting is on */                \
  X(Owned, char *, startUpUserName) /* value of the last non-empty "--startUpUserName=" */ \
  X(Stream, FILE *, statusFile)     /* the open status file, or null */                 \
  X(Kept, char *, myResolvedPath)   /* installation directory, ending in "/" */         \
  X(Kept, SignatureTable, krvsigtable) /* the signature table's bucket heads */

// C linkage and exported from the executable, so the runtime library can read
// them by name.
extern "C" {
#define KRV_DECLARE_STATE(reset, type, name) extern type name;
KRV_PROCESS_STATE(KRV_DECLARE_STATE)
#undef KRV_DECLARE_STATE
}

/// Puts every process-wide variable back as a fresh process has it, as far as
/// its reset says; for tests and fuzz targets, which run stages many times.
void resetProcessState();

inline constexpr std::size_t kJoinLimit = 2048;

/// Joins the null-terminated list of pieces into a new string stored in *slot
/// (null for an empty list). Ends the process when the result would exceed
/// kJoinLimit characters or cannot be allocated.
void stringCat(char **slot, const char *const pieces[]);

/// At debug level 1 or 2 prints a timing line: format holds one "%d" for the
/// clock's seconds (low 31 bits).
void printTimingLine(const char *format);

/// Puts text at the start of the status file; returns 1 when written, 0 while
/// status reporting is off.
int writeStatus(const char *text);

// A refused start: every run that ends with status 1 before the application
// starts, and every load that verified loading refuses, leaves through
// exitRefused (or exitRefusedAtOnce) with its Refusal, which also sends one
// LOG_AUTHPRIV|LOG_ERR record, identity krv-launcher: the installation, the
// real user id and the refusal's reason. Nothing is logged for a normal start.

/// Which of a refusal's two outputs comes first. The stages differ, and
/// callers match each as it stands.
enum class RefusalOrder { statusFirst, messageFirst };

/// A refusal as data, declared beside its texts in its room's messages.h.
/// message and reason are printf formats over the same values; reason is the
/// message's words without its "KRV Error" opening and its advice, one line.
struct Refusal {
  const char *message = nullptr;  // printed on standard output; null when nothing is
  const char *status = nullptr;   // the status message, or null for none
  const char *reason = nullptr;   // the words the system log's record gives
  RefusalOrder order = RefusalOrder::statusFirst;
};

/// Checks values against a refusal's format at compile time; does nothing.
[[gnu::format(printf, 1, 2)]] inline void checkRefusalFormat(const char *, ...) {}

/// Checks values against both of refusal's formats at compile time.
template <const Refusal &refusal, typename... Values>
void checkRefusalValues(Values... values) {
  // A record without a message has its reason checked twice.
  checkRefusalFormat(refusal.message != nullptr ? refusal.message : refusal.reason, values...);
  checkRefusalFormat(refusal.reason, values...);
}

/// Writes the status message and prints the message, in the refusal's order,
/// flushes the streams, sends the log record and exits with status 1 (with
/// _exit when atOnce). The values follow, as the formats take them: call it
/// through exitRefused, which checks them.
[[noreturn]] void carryOutRefusal(bool atOnce, const Refusal *refusal, ...);

/// Carries out refusal with values: a new refusal is a record and this call.
template <const Refusal &refusal, typename... Values>
[[noreturn]] void exitRefused(Values... values) {
  checkRefusalValues<refusal>(values...);
  carryOutRefusal(false, &refusal, values...);
}

/// As exitRefused, but with _exit: no atexit handler or destructor runs.
template <const Refusal &refusal, typename... Values>
[[noreturn]] void exitRefusedAtOnce(Values... values) {
  checkRefusalValues<refusal>(values...);
  carryOutRefusal(true, &refusal, values...);
}

// Names shown to a person: each control byte (below 0x20, and DEL) as \ooo,
// ESC as \033, every other byte as it is; text without one stays as it is.
inline constexpr std::size_t kVisibleByteMax = 4;  // "\ooo"
// Room for a path of PATH_MAX bytes, each one escaped.
inline constexpr std::size_t kVisibleNameSize = kVisibleByteMax * PATH_MAX + 1;

/// Whether byte is one a terminal acts on.
[[nodiscard]] bool isControlByte(unsigned char byte);

/// Whether text holds a control byte.
[[nodiscard]] bool hasControlByte(std::string_view text);

/// Writes byte as shown (kVisibleByteMax bytes at most, and a null after an
/// escape) at into; returns how many bytes it takes.
std::size_t appendVisibleByte(char *into, unsigned char byte);

/// name itself when it holds no control byte; else name as shown, in buffer,
/// cut to fit it.
[[nodiscard]] const char *visibleName(const char *name, std::span<char> buffer);

/// text as shown.
[[nodiscard]] std::string visibleText(std::string_view text);

/// Whether only root can change the file at realPath (an absolute path with
/// no links, as realpath gives it): the file and every folder above it are
/// owned by root and writable by no one else. What a link of the
/// installation may lead to outside it. Inline here because both the
/// runtime library, which links nothing of the project, and krv-sign decide
/// links by it.
[[nodiscard]] inline bool onlyRootCanChange(const char *realPath) {
  char path[PATH_MAX];
  std::size_t length = std::strlen(realPath);
  if (realPath[0] != '/' || length >= sizeof path) return false;
  std::memcpy(path, realPath, length + 1);
  for (;;) {
    struct stat status;
    // A link on the way would let its folder's owner choose the file.
    if (lstat(length == 0 ? "/" : path, &status) != 0 || S_ISLNK(status.st_mode) ||
        status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (length == 0) return true;
    while (length > 0 && path[length] != '/') --length;
    path[length] = '\0';
  }
}
