// SPDX-License-Identifier: ISC
// The option scan and the application argument list over any argument
// vector: the scan's settings and in-place edits, and filtered arguments that
// hold only bytes 0x20 to 0x7F, each dropped byte marked and reported once.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support.h"
#include "common/messages.h"
#include "launcher/launcher.h"
#include "launcher/messages.h"
#include "status/status.h"
#include "tests/support/formatted.h"

namespace {

constexpr std::size_t kMaxArguments = 256;
// Past the join limit with room to spare; what a larger argument prints (its
// marked copy once per dropped byte) would only slow the search down.
constexpr std::size_t kMaxInput = 4200;
constexpr int kStartTime = 123;
const std::string kBinPath = "/opt/app//bin";
const std::string kLocalCmdDir = "/home/caller";
const std::string kToken(64, 'a');

// What the scan must leave behind.
struct ScanModel {
  int level = 0;
  bool unprivileged = false;
  bool remote = false;
  bool nodep = false;
  std::optional<std::string> userName;
  std::vector<std::string> edited;
};

// The entry of the launcher's option table that argument is: the first that
// matches, a whole argument or, for an option with a value, its start.
const LauncherOption *optionOf(const std::string &argument) {
  for (const LauncherOption &option : kLauncherOptions) {
    if (option.takesValue ? argument.starts_with(option.name) : argument == option.name) {
      return &option;
    }
  }
  return nullptr;
}

ScanModel modelScan(const std::vector<std::string> &arguments) {
  ScanModel model;
  for (const std::string &argument : arguments) {
    std::string edited = argument;
    const LauncherOption *option = optionOf(argument);
    switch (option == nullptr ? OptionEffect::none : option->effect) {
      case OptionEffect::debugLevelTwo:
        edited.resize(2);
        model.level = 2;
        break;
      case OptionEffect::debugLevelOne:
        model.level = 1;
        break;
      case OptionEffect::none:
        break;
      case OptionEffect::unprivilegedRun:
        model.unprivileged = true;
        break;
      case OptionEffect::remoteMode:
        model.remote = true;
        break;
      case OptionEffect::noDependencies:
        edited.clear();
        model.nodep = true;
        break;
      case OptionEffect::startUpUserName: {
        std::string value = argument.substr(std::strlen(option->name));
        if (value.empty()) edited.clear();
        model.userName = value.empty() ? std::nullopt : std::optional<std::string>(value);
        break;
      }
    }
    model.edited.push_back(edited);
  }
  return model;
}

bool passes(unsigned char byte) { return byte >= 0x20 && byte <= 0x7f; }

// Reads what building the list printed against what it must print, piece by
// piece (an argument with many dropped bytes prints its marked copy once for
// each: the text grows with the square of its length).
class Expected {
 public:
  explicit Expected(std::string_view printed) : printed_(printed) {}
  void take(std::string_view piece) {
    if (!matches_) return;
    matches_ = printed_.substr(at_, piece.size()) == piece;
    if (!matches_) {
      mismatch_ = "at byte " + std::to_string(at_) + " expected \"" +
                  std::string(piece.substr(0, 200)) + "\"\n got \"" +
                  std::string(printed_.substr(at_, 200)) + "\"";
    }
    at_ += piece.size();
  }
  // "" when everything printed was expected and nothing more.
  std::string mismatch() const {
    if (!matches_) return mismatch_;
    return at_ == printed_.size() ? "" : "unexpected: " + std::string(printed_.substr(at_, 200));
  }

 private:
  std::string_view printed_;
  std::size_t at_ = 0;
  bool matches_ = true;
  std::string mismatch_;
};

// What building the list must hand on, up to the argument whose filtered copy
// is too long, if any.
struct ListModel {
  std::vector<std::string> entries;  // the filtered caller arguments
  std::vector<std::string> marked;   // the caller arguments afterwards
  bool gui = false;
  bool tooLong = false;
  std::string mismatch;  // of what was printed
};

ListModel modelList(const std::vector<std::string> &edited, int level, std::string_view printed) {
  ListModel model;
  Expected out(printed);
  if (level) {
    out.take(krvtest::formatted(kTraceApplicationOptions, kLocalCmdDir, kStartTime,
                                static_cast<int>(edited.size())));
  }
  for (std::size_t i = 1; i < edited.size() && !model.tooLong; ++i) {
    std::string marked = edited[i];
    std::string filtered;
    if (marked.find("--gui") != std::string::npos) model.gui = true;
    for (std::size_t at = 0; at < marked.size(); ++at) {
      if (passes(static_cast<unsigned char>(marked[at]))) {
        filtered += marked[at];
        continue;
      }
      marked[at] = '*';
      if (level == 2) {
        out.take(krvtest::formatted(kTraceDroppedByte, static_cast<int>(at), marked));
      } else {
        out.take(krvtest::formatted(kDroppedByte, marked));
      }
    }
    if (filtered.size() > kJoinLimit) {
      out.take(krvtest::formatted(kJoinTooLong, filtered.size(), kJoinLimit));
      model.tooLong = true;
    } else if (level == 2) {
      out.take(krvtest::formatted(kTraceCallerArgument, marked, filtered));
    }
    model.marked.push_back(marked);
    if (!model.tooLong) model.entries.push_back(filtered);
  }
  model.mismatch = out.mismatch();
  return model;
}

void checkScan(const ScanModel &model, bool unprivileged,
               const std::vector<std::vector<char>> &texts) {
  FUZZ_CHECK(debugEnabled == model.level, std::to_string(debugEnabled));
  FUZZ_CHECK(unprivileged == model.unprivileged, "unprivileged-run permission");
  FUZZ_CHECK(isremote == (model.remote ? 1 : 0), "isremote");
  FUZZ_CHECK(nofaildeps == (model.nodep ? 1 : 0), "nofaildeps");
  FUZZ_CHECK(updatestatus == 0 && statusFile == nullptr, "no status file here");
  FUZZ_CHECK((startUpUserName == nullptr) == !model.userName, "startUpUserName set");
  if (model.userName) FUZZ_CHECK(*model.userName == startUpUserName, startUpUserName);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    FUZZ_CHECK(model.edited[i] == texts[i].data(),
               "argument " + std::to_string(i) + " edited to " + std::string(texts[i].data()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // "-rs" looks for the status file under the current folder; the checks
  // expect none there. (No change of folder: libFuzzer's paths are relative
  // to it.)
  struct stat status;
  if (lstat(kStatusFilePath, &status) == 0) {
    std::fprintf(stderr, "run this target where %s does not exist\n", kStatusFilePath);
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> arguments = krvfuzz::splitAtNul(data, size, kMaxArguments);
  // Mutable copies, as the launcher edits argv in place.
  std::vector<std::vector<char>> texts;
  for (const std::string &argument : arguments) {
    texts.emplace_back(argument.begin(), argument.end());
    texts.back().push_back('\0');
  }
  std::vector<char *> argv;
  for (auto &text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(texts.size());
  std::vector<std::string> received;
  for (const auto &text : texts) received.emplace_back(text.data());

  resetProcessState();
  ScanModel scan = modelScan(received);
  bool unprivileged = false;
  {
    krvfuzz::StdoutCapture discard;
    unprivileged = scanOptions(argc, argv.data());
  }
  checkScan(scan, unprivileged, texts);

  char **myargv = nullptr;
  int myargc = -1;
  std::optional<int> exitStatus;
  std::string printed;
  {
    krvfuzz::StdoutCapture capture;
    {
      krvfuzz::ExitLeftovers leftovers;
      exitStatus = krvfuzz::exitStatusOf([&] {
        myargv =
            buildApplicationArguments(argc, argv.data(), kBinPath.c_str(), kLocalCmdDir.c_str(),
                                      kStartTime, kToken.c_str(), &myargc);
      });
      if (!exitStatus) leftovers.dismiss();
    }
    printed = capture.text();
  }
  ListModel list = modelList(scan.edited, scan.level, printed);
  FUZZ_CHECK(list.mismatch.empty(), list.mismatch);
  for (std::size_t i = 0; i < list.marked.size(); ++i) {
    FUZZ_CHECK(list.marked[i] == argv[i + 1], "marked argument " + std::to_string(i + 1));
  }
  if (list.tooLong) {
    FUZZ_CHECK(exitStatus == 1, "a too-long argument ends the process with status 1");
    resetProcessState();
    return 0;
  }
  FUZZ_CHECK(!exitStatus, "the list is built");
  FUZZ_CHECK(myargc == argc + 4, std::to_string(myargc));
  FUZZ_CHECK(rungui == (list.gui ? 1 : 0), "rungui");
  const std::string script = kBinPath + "/KRV.pm";
  const std::string fixed[] = {script, script, "--run" + kToken, "--localCmdDir=" + kLocalCmdDir,
                               "--starttime=" + std::to_string(kStartTime)};
  for (std::size_t i = 0; i < 5; ++i) FUZZ_CHECK(fixed[i] == myargv[i], myargv[i]);
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    const char *entry = myargv[5 + i];
    for (const char *byte = entry; *byte != '\0'; ++byte) {
      FUZZ_CHECK(passes(static_cast<unsigned char>(*byte)), "a byte outside 0x20..0x7F handed on");
    }
    FUZZ_CHECK(list.entries[i] == entry, entry);
  }
  FUZZ_CHECK(myargv[myargc] == nullptr, "the list ends with a null entry");
  for (int i = 0; i < myargc; ++i) std::free(myargv[i]);
  std::free(myargv);
  resetProcessState();
  return 0;
}
