// SPDX-License-Identifier: ISC
// The bash completion of krv-sign and krv-bundle, as the tools component
// installs it: bash-completion's own functions and the installed file, in a
// real bash, asked what follows the words typed so far.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using krvtest::RunResult;

constexpr char kBashCompletion[] = "/usr/share/bash-completion/bash_completion";

// Sources bash-completion and the file, then calls the function `complete -p`
// names for the command with the line and the words typed (the last one being
// completed), as bash does at a tab; prints the offers one a line.
constexpr char kAsk[] = R"(
. "$1"
. "$2"
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
shift 3
function=$(complete -p "$1" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

struct Completion {
  krvtest::TempDir prefix, work;
  std::string file;
  Completion() {
    krvtest::runCommand({KRV_CMAKE_COMMAND, "--install", KRV_BINARY_DIR, "--component", "tools",
                         "--prefix", prefix.path});
    file = prefix.path + "/share/bash-completion/completions/krv-sign";
    krvtest::writeFile(work.path + "/prog.pl", "1;\n");
    krvtest::makeDirectories(work.path + "/lib");
  }
  // The line is the words with a blank between, unless said otherwise.
  std::set<std::string> offers(const std::vector<std::string> &words, std::string line = "") const {
    if (line.empty()) {
      for (const std::string &word : words) line += (line.empty() ? "" : " ") + word;
    }
    std::vector<std::string> command = {"/bin/bash", "-c", kAsk, "ask", kBashCompletion, file, line};
    command.insert(command.end(), words.begin(), words.end());
    krvtest::RunOptions options;
    options.cwd = work.path;
    options.env = std::vector<std::string>{"PATH=" KRV_BINARY_DIR ":/usr/bin:/bin", "HOME=" + work.path};
    RunResult result = krvtest::runCommand(command, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::set<std::string> offered;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) offered.insert(line);
    }
    return offered;
  }
};

TEST(Completion, OffersWhatEachPlaceOfTheCommandTakes) {
  if (access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
  Completion completion;
  // Both commands' names find the one file.
  ASSERT_EQ(krvtest::readFile(completion.file),
            krvtest::readFile(completion.prefix.path + "/share/bash-completion/completions/krv-bundle"));
  using Offers = std::set<std::string>;
  const struct {
    std::vector<std::string> words;
    Offers offers;
  } cases[] = {
      {{"krv-sign", "--ch"}, {"--check"}},
      {{"krv-sign", ""}, {"lib"}},  // DIR
      {{"krv-sign", "--release-key", ""}, {"lib", "prog.pl"}},
      {{"krv-sign", "--state", ""}, {"lib", "prog.pl"}},
      {{"krv-sign", "--exclude", ""}, {}},
      {{"krv-sign", "-j", ""}, {}},
      {{"krv-sign", "--format", ""}, {}},  // only --format=FORM is taken
      {{"krv-bundle", "--mo"}, {"--module"}},
      {{"krv-bundle", "--he"}, {"--help"}},
      {{"krv-bundle", ""}, {"lib", "prog.pl"}},                // SCRIPT
      {{"krv-bundle", "prog.pl", ""}, {"lib"}},                // DIR
      {{"krv-bundle", "-I", ""}, {"lib"}},                     // -I DIR
      {{"krv-bundle", "-I", "lib", ""}, {"lib", "prog.pl"}},   // SCRIPT still
      {{"krv-bundle", "--module", "Foo", "prog.pl", ""}, {"lib"}},
      {{"krv-bundle", "prog.pl", "out", "--run", "--", ""}, {}},  // the program's own words
  };
  for (const auto &c : cases) {
    std::string typed;
    for (const std::string &word : c.words) typed += word + " ";
    SCOPED_TRACE(typed);
    EXPECT_EQ(completion.offers(c.words), c.offers);
  }
}

// Options come from each tool's own usage: every one it names is offered,
// and each form --format= offers is one krv-sign takes.
TEST(Completion, OffersEveryOptionOfTheUsageAndOnlyFormsKrvSignTakes) {
  if (access(kBashCompletion, R_OK) != 0) GTEST_SKIP() << "bash-completion is not installed";
  Completion completion;
  const struct {
    std::string tool;
    std::vector<std::string> options;
  } tools[] = {
      {"krv-sign",
       {"--check", "--format=", "--release-key", "--state", "--accept", "-v", "-j", "--help",
        "--version"}},
      {"krv-bundle",
       {"-v", "-n", "--force", "--with-core", "-I", "--module", "--run", "--help", "--version"}},
  };
  for (const auto &tool : tools) {
    SCOPED_TRACE(tool.tool);
    std::set<std::string> offered = completion.offers({tool.tool, "-"});
    for (const std::string &option : tool.options) EXPECT_EQ(offered.count(option), 1u) << option;
  }

  // bash breaks the word at "=", as it does when typed.
  std::set<std::string> forms =
      completion.offers({"krv-sign", "--format", "=", ""}, "krv-sign --format=");
  EXPECT_EQ(forms, (std::set<std::string>{"human", "jsonl", "prometheus"}));
  krvtest::InstallOptions options;
  krvtest::Installation installation = krvtest::makeInstallation(options);
  for (const std::string &form : forms) {
    SCOPED_TRACE(form);
    RunResult check = krvtest::runCommand(
        {krvtest::signBinary(), "--check", "--format=" + form, installation.dir});
    EXPECT_EQ(check.exitCode, 0) << check.err;
  }
}

}  // namespace
