// SPDX-License-Identifier: ISC
// stringCat over any pieces: the joined string is the pieces in order, in a
// block of exactly its length plus one byte, or the process ends with the
// too-long message when the sum passes the limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "common/common.h"
#include "common/messages.h"
#include "tests/support/formatted.h"

namespace {

constexpr std::size_t kMaxPieces = 64;
const std::string kTooLongStatus = kStatusJoinTooLong;

// The first byte chooses the debug level, whether status reporting is on and
// where a null entry cuts the list short; the rest are the pieces.
struct Input {
  int level = 0;
  bool statusOn = false;
  std::size_t cut = 0;
  std::vector<std::string> pieces;
};

Input readInput(const std::uint8_t *data, std::size_t size) {
  Input input;
  input.level = data[0] % 3;
  input.statusOn = (data[0] & 0x04) != 0;
  input.cut = data[0] >> 3;
  input.pieces = krvfuzz::splitAtNul(data + 1, size - 1, kMaxPieces);
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  Input input = readInput(data, size);
  std::vector<const char *> list;
  for (const std::string &piece : input.pieces) list.push_back(piece.c_str());
  list.push_back(nullptr);
  if (input.cut < list.size()) list[input.cut] = nullptr;

  std::string expected;
  bool empty = list[0] == nullptr;
  for (std::size_t i = 0; list[i] != nullptr; ++i) expected += list[i];

  debugEnabled = input.level;
  std::optional<krvfuzz::StatusInMemory> status;
  if (input.statusOn) status.emplace();
  char untouched = 'x';
  char *slot = &untouched;
  std::optional<int> exitStatus;
  std::string printed;
  {
    krvfuzz::StdoutCapture capture;
    exitStatus = krvfuzz::exitStatusOf([&] { stringCat(&slot, list.data()); });
    printed = capture.text();
  }
  std::string statusText = status ? status->text() : "";
  debugEnabled = 0;

  if (expected.size() > kJoinLimit) {
    std::string message = krvtest::formatted(kJoinTooLong, expected.size(), kJoinLimit);
    if (input.statusOn && input.level == 2) {
      message = krvtest::formatted(kTraceStatusWrite, kTooLongStatus) + message;
    }
    FUZZ_CHECK(exitStatus == 1, "the process must end with status 1");
    FUZZ_CHECK(printed == message, printed);
    FUZZ_CHECK(statusText == (input.statusOn ? kTooLongStatus : ""), statusText);
    FUZZ_CHECK(slot == &untouched, "the slot is set only once the block is allocated");
    return 0;
  }
  FUZZ_CHECK(!exitStatus, "a join within the limit returns");
  FUZZ_CHECK(printed.empty(), printed);
  FUZZ_CHECK(statusText.empty(), statusText);
  if (empty) {
    FUZZ_CHECK(slot == nullptr, "an empty list leaves a null pointer");
    return 0;
  }
  FUZZ_CHECK(slot != nullptr && slot != &untouched, "a new block");
  FUZZ_CHECK(std::strlen(slot) == expected.size() && expected == slot,
             "joined: " + std::string(slot) + "\nexpected: " + expected);
  if (auto requested = krvfuzz::requestedSize(slot)) {
    FUZZ_CHECK(*requested == expected.size() + 1, std::to_string(*requested));
  }
  std::free(slot);
  return 0;
}
