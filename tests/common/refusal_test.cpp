// SPDX-License-Identifier: ISC
// A refusal record's reason is its message's words, and carrying one out
// writes its outputs in the record's own order before the exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/common.h"
#include "common/messages.h"
#include "integrity/messages.h"
#include "launcher/messages.h"
#include "status/messages.h"
#include "status/status.h"
#include "tests/support/harness.h"
#include "token/messages.h"

namespace {

using krvtest::formatted;

// Checks refusal records in two ways. The first test goes through a table of records and looks for
// each reason inside its message, with line breaks folded, and carries none of them out. The
// second test does carry records out, which ends the process, so each case runs in a forked child.
// The parent then compares the captured output, the exit code and the start of the status file.
// The child turns status reporting on before it raises the debug level, because initStatus prints
// a trace of its own at any nonzero level.
struct RecordCase {
  const char *name;
  // A reference, so that a row reads the record itself and not a copy of it.
  const Refusal &refusal;
};

// Every record with a message; the ones that print nothing have no words to
// match.
const RecordCase kRecordsWithMessages[] = {
    {"join too long", kRefusalJoinTooLong},
    {"join out of memory", kRefusalJoinOutOfMemory},
    {"user name out of memory", kRefusalUserNameOutOfMemory},
    {"privilege", kRefusalPrivilege},
    {"secure execution", kRefusalSecureExecution},
    {"no current directory", kRefusalNoCurrentDirectory},
    {"unknown installation", kRefusalUnknownInstallation},
    {"resolved path out of memory", kRefusalResolvedPathOutOfMemory},
    {"unresolvable installation", kRefusalUnresolvableInstallation},
    {"installation path too long", kRefusalInstallationPathTooLong},
    {"spaces", kRefusalSpaces},
    {"argument list out of memory", kRefusalArgumentListOutOfMemory},
    {"argument copy out of memory", kRefusalArgumentCopyOutOfMemory},
    {"token hash failed", kRefusalTokenHashFailed},
    {"signature file unopenable", kRefusalSignatureFileUnopenable},
    {"signature file short read", kRefusalSignatureFileShortRead},
    {"signature table out of memory", kRefusalSignatureTableOutOfMemory},
    {"release signature unreadable", kRefusalReleaseSignatureUnreadable},
    {"release signature malformed", kRefusalReleaseSignatureMalformed},
    {"release key unknown", kRefusalReleaseKeyUnknown},
    {"release content changed", kRefusalReleaseContentChanged},
    {"release comment changed", kRefusalReleaseCommentChanged},
    {"file unopenable", kRefusalFileUnopenable},
    {"signing out of memory", kRefusalSigningOutOfMemory},
    {"hash unregistered", kRefusalHashUnregistered},
    {"hash name unknown", kRefusalHashNameUnknown},
    {"hmac setup", kRefusalHmacSetup},
    {"hmac process", kRefusalHmacProcess},
    {"hmac done", kRefusalHmacDone},
    {"signature index missing", kRefusalSignatureIndexMissing},
    {"signature not listed", kRefusalSignatureNotListed},
    {"Perl source unopenable", kRefusalPerlSourceUnopenable},
    {"load not listed", kRefusalLoadNotListed},
    {"load unreadable", kRefusalLoadUnreadable},
    {"load unsignable", kRefusalLoadUnsignable},
};

// The message as one line: each run of blanks holding a line feed one blank.
std::string oneLine(std::string_view text) {
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character that is neither blank nor line feed gives runEnd == i, an empty run. A run that
    // reaches the end of the text gives npos, which min turns into the size.
    std::size_t runEnd = std::min(text.find_first_not_of(" \n", i), text.size());
    // A run without a line feed is copied blank by blank: "a  b" keeps both blanks, while "a \n
    // b" becomes "a b".
    if (text.substr(i, runEnd - i).find('\n') != std::string_view::npos) {
      line += ' ';
      // The loop's own ++i then lands on runEnd. The run holds at least the line feed, so i never
      // moves backwards.
      i = runEnd - 1;
    } else {
      line += text[i];
    }
  }
  return line;
}

// A reason edited apart from its message would log words the user never saw.
TEST(RefusalRecords, EachReasonIsItsMessagesWordsOnOneLineWithoutOpeningOrAdvice) {
  for (const RecordCase &c : kRecordsWithMessages) {
    SCOPED_TRACE(c.name);
    // Both pointers are asserted because strings are built from them below, which a null would
    // make undefined.
    ASSERT_NE(c.refusal.message, nullptr);
    ASSERT_NE(c.refusal.reason, nullptr);
    std::string reason = c.refusal.reason;
    // "%.0s" takes a value the message shows after the words.
    if (std::size_t at = reason.find("%.0s"); at != std::string::npos) reason.erase(at, 4);
    // Format text is compared with format text, so conversions such as %s must agree too. Only the
    // message is folded: a reason must already be written with single blanks where the message
    // breaks its line.
    EXPECT_NE(oneLine(c.refusal.message).find(reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos);
    // rfind from position 0 can match only at the start, so this rejects the opening and not the
    // same words further on.
    EXPECT_EQ(reason.rfind("KRV Error", 0), std::string::npos);
    for (const char *advice : {"Please ", "please ", "Exiting", "ABORTING"}) {
      EXPECT_EQ(reason.find(advice), std::string::npos) << advice;
    }
  }
}

// Differs from the next record in its order and status text. The reason takes the same "%s %d" as
// the message, so one argument list fits both.
constexpr Refusal kStatusThenMessage{.message = "message %s %d\n",
                                     .status = "status first\n",
                                     .reason = "message %s %d",
                                     .order = RefusalOrder::statusFirst};
constexpr Refusal kMessageThenStatus{.message = "message %s %d\n",
                                     .status = "status last\n",
                                     .reason = "message %s %d",
                                     .order = RefusalOrder::messageFirst};
// With message left to its default, only the status text may appear.
constexpr Refusal kStatusOnly{.status = "status alone\n", .reason = "words %s %d"};
constexpr Refusal kNothingShown{.reason = "words %s %d"};

// The record is a template argument of exitRefused, so each case needs a function of its own. The
// lambdas capture nothing and so convert to this plain pointer.
struct OrderCase {
  const char *name;
  void (*refuse)();
  bool statusOn;
  std::string out;
  std::string statusMessage;  // the status file's first line when status reporting is on
};

// At debug level 2 each status message is echoed on standard output, so the
// order of the two shows there.
TEST(RefusalRecords, CarryingOneOutWritesItsOutputsInTheRecordsOrderAndExitsWith1) {
  auto echo = [](const char *status) { return formatted(kTraceStatusWrite, status); };
  // The arguments "a" and 1 turn "message %s %d\n" into "message a 1\n". The case that shows
  // nothing expects the line initStatus wrote, since no message overwrites it.
  const OrderCase cases[] = {
      {"status first", [] { exitRefused<kStatusThenMessage>("a", 1); }, true,
       echo("status first\n") + "message a 1\n", "status first\n"},
      {"message first", [] { exitRefused<kMessageThenStatus>("a", 1); }, true,
       "message a 1\n" + echo("status last\n"), "status last\n"},
      {"status reporting off", [] { exitRefused<kMessageThenStatus>("a", 1); }, false,
       "message a 1\n", ""},
      {"no message", [] { exitRefused<kStatusOnly>("a", 1); }, true, echo("status alone\n"),
       "status alone\n"},
      {"nothing shown", [] { exitRefused<kNothingShown>("a", 1); }, true, "", kStatusFileFirstLine},
      {"at once", [] { exitRefusedAtOnce<kStatusThenMessage>("b", 2); }, true,
       echo("status first\n") + "message b 2\n", "status first\n"},
  };
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(c.name);
    krvtest::TempDir dir;
    // Made before the child starts, because initStatus leaves reporting off when the file does not
    // exist.
    if (c.statusOn) krvtest::makeStatusFile(dir.path, "");
    auto result = krvtest::runInChild([&] {
      if (c.statusOn) {
        // The status file's path is relative, so the child must stand in the folder first. Exit
        // code 120 differs from the expected 1, so a failed chdir shows as a failed case.
        if (chdir(dir.path.c_str()) != 0) _exit(120);
        initStatus();
      }
      debugEnabled = 2;
      c.refuse();
    });
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 1);
    if (c.statusOn) {
      std::string status = krvtest::readFile(krvtest::statusFilePath(dir.path));
      // Only the start is compared, as the rest of a longer earlier line may remain: "status
      // first\n" covers 13 of the first line's 33 bytes.
      EXPECT_EQ(status.substr(0, c.statusMessage.size()), c.statusMessage);
    }
  }
}

}  // namespace
