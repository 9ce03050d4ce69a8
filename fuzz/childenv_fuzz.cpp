// SPDX-License-Identifier: ISC
// The child environment over any caller environment: the PATH entry first,
// then exactly the caller entries that pass, copied byte for byte in their
// order; the caller's own environment unchanged; a PATH value too long for
// the join ends the process with its message.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "common/messages.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "tests/support/formatted.h"

namespace {

constexpr std::size_t kMaxEntries = 512;
const std::string kPrefix = "PATH=/bin:/usr/bin:/sbin:/usr/sbin:/usr/ccs/bin:";

struct Model {
  std::vector<std::string> entries;
  std::vector<std::size_t> sources;  // caller index of each copied entry
  std::string out;
  bool tooLong = false;
};

Model model(const std::vector<std::string> &caller, int level) {
  Model result;
  std::string path = kPrefix;
  for (const std::string &entry : caller) {
    if (entry.starts_with("PATH=")) {
      path += entry.substr(5);
      break;
    }
  }
  if (path.size() > kJoinLimit) {
    result.tooLong = true;
    result.out = krvtest::formatted(kJoinTooLong, path.size(), kJoinLimit);
    return result;
  }
  result.entries.push_back(path);
  for (std::size_t i = 0; i < caller.size(); ++i) {
    std::size_t equals = caller[i].find('=');
    if (equals == std::string::npos) {
      if (level) result.out += krvtest::formatted(kTraceEntryWithoutEquals, caller[i]);
      continue;
    }
    if (path.find(caller[i].substr(0, equals)) != std::string::npos) continue;
    result.entries.push_back(caller[i]);
    result.sources.push_back(i);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  int level = data[0] % 3;
  // Every text is an entry; an empty input after the first byte is an empty
  // environment.
  std::vector<std::string> caller;
  if (size > 1) caller = krvfuzz::splitAtNul(data + 1, size - 1, kMaxEntries);
  std::vector<std::string> callerCopy = caller;
  std::vector<char *> pointers;
  for (std::string &entry : caller) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  const std::vector<char *> pointersBefore = pointers;

  Model expected = model(caller, level);
  char **saved = environ;
  environ = pointers.data();
  debugEnabled = level;
  char **myenv = nullptr;
  std::optional<int> exitStatus;
  std::string printed;
  {
    krvfuzz::StdoutCapture capture;
    {
      krvfuzz::ExitLeftovers leftovers;
      exitStatus = krvfuzz::exitStatusOf([&] { myenv = buildChildEnvironment(); });
      if (!exitStatus) leftovers.dismiss();
    }
    printed = capture.text();
  }
  debugEnabled = 0;
  environ = saved;

  FUZZ_CHECK(pointers == pointersBefore && caller == callerCopy,
             "the caller's environment must stay as it was");
  FUZZ_CHECK(printed == expected.out, "printed:\n" + printed + "\nexpected:\n" + expected.out);
  if (expected.tooLong) {
    FUZZ_CHECK(exitStatus == 1, "a too-long PATH ends the process with status 1");
    return 0;
  }
  FUZZ_CHECK(!exitStatus, "the environment is built");
  std::size_t count = 0;
  while (myenv[count] != nullptr) ++count;
  FUZZ_CHECK(count == expected.entries.size(), std::to_string(count) + " entries, expected " +
                                                   std::to_string(expected.entries.size()));
  for (std::size_t i = 0; i < count; ++i) {
    FUZZ_CHECK(expected.entries[i] == myenv[i], "entry " + std::to_string(i) + ": " + myenv[i]);
    // Copies of their own: the application may not change the caller's texts.
    if (i > 0) FUZZ_CHECK(myenv[i] != pointers[expected.sources[i - 1]], "an entry is not copied");
    std::free(myenv[i]);
  }
  std::free(myenv);
  return 0;
}
