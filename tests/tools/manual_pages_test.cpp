// SPDX-License-Identifier: ISC
// The manual pages: they render without a warning, name every option of
// krv-sign and krv-bundle, quote the programs' texts as they print them (the
// README too), show no key value, and install with the tools as a component
// of their own that leaves the application installation as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integrity/integrity.h"
#include "integrity/messages.h"
#include "krv_settings.h"
#include "launcher/messages.h"
#include "tests/support/harness.h"
#include "tests/tools/sign_support.h"

namespace {

using krvtest::RunResult;

const std::vector<std::string> kPages = {KRV_MAN_DIR "/krv-sign.1", KRV_MAN_DIR "/krv-launcher.8",
                                         KRV_MAN_DIR "/krv-bundle.1"};

RunResult run(const std::vector<std::string> &command) { return krvtest::runCommand(command); }

TEST(ManualPages, RenderWithoutAWarning) {
  for (const std::string &page : kPages) {
    SCOPED_TRACE(page);
    RunResult result = run({"/usr/bin/groff", "-mandoc", "-ww", "-z", "-Tutf8", page});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");  // groff's and mdoc's warnings alike
    // mandoc's lint is stricter on mdoc's conventions (the order of SEE ALSO, say).
    RunResult lint = run({"/usr/bin/mandoc", "-T", "lint", "-W", "warning", page});
    EXPECT_EQ(lint.exitCode, 0);
    EXPECT_EQ(lint.out + lint.err, "");
  }
}

TEST(ManualPages, EachToolsPageNamesEveryOptionOfItsUsage) {
  const struct {
    std::string page, tool, name;
    std::size_t least;
  } tools[] = {
      {kPages[0], krvtest::signBinary(), "krv-sign", 6},  // --check --format -v -j --help --version
      // -v -n --force --with-core -I --module --run --help --version
      {kPages[2], KRV_BUNDLE_BINARY, "krv-bundle", 9},
  };
  for (const auto &tool : tools) {
    SCOPED_TRACE(tool.name);
    std::string page = krvtest::readFile(tool.page);
    std::string usage = run({tool.tool, "--help"}).out;
    // Each word that begins with "-" after a blank, "[" or "|": its dashes and
    // the letters behind them.
    std::set<std::string> options;
    for (std::size_t at = 0; (at = usage.find('-', at)) != std::string::npos; ++at) {
      if (at > 0 && std::string_view(" \n[|").find(usage[at - 1]) == std::string_view::npos)
        continue;
      std::size_t end = usage.find_first_not_of("-abcdefghijklmnopqrstuvwxyzI", at);
      if (end - at > 1 && usage[end - 1] != '-') options.insert(usage.substr(at, end - at));
      at = end - 1;
    }
    EXPECT_GE(options.size(), tool.least);
    for (const std::string &name : options) {
      SCOPED_TRACE(name);
      // mdoc writes -x as ".Fl x" and --name as ".Fl -name".
      EXPECT_NE(page.find("Fl " + name.substr(1)), std::string::npos);
    }
    EXPECT_NE(page.find(tool.name + " " + std::string(KRV_VERSION)), std::string::npos);
  }
}

std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The text with every run of blanks and line feeds as one blank: a quote may
// be wrapped in the README, and is read so.
std::string oneLine(std::string_view text) {
  std::string line;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    if (!blank || (!line.empty() && line.back() != ' ')) line += blank ? ' ' : c;
  }
  return line;
}

// Where a document quotes the start of texts: what every one of them begins
// with, up to its first value or line feed, without the blanks and colons
// before that. For one text without values, its first line.
std::string sharedStart(std::initializer_list<std::string_view> texts) {
  std::string_view start = *texts.begin();
  for (std::string_view text : texts) {
    std::size_t same = 0;
    while (same < start.size() && same < text.size() && start[same] == text[same]) ++same;
    start = start.substr(0, same);
  }
  start = start.substr(0, start.find_first_of("%\n"));
  while (!start.empty() && (start.back() == ' ' || start.back() == ':')) start.remove_suffix(1);
  return std::string(start);
}

// Where a document quotes the end of texts: what every one of them ends
// with after its last value, from its first word on, without the line feed.
std::string sharedEnd(std::initializer_list<std::string_view> texts) {
  std::string_view end = *texts.begin();
  for (std::string_view text : texts) {
    std::size_t same = 0;
    while (same < end.size() && same < text.size() &&
           end[end.size() - 1 - same] == text[text.size() - 1 - same]) {
      ++same;
    }
    end = end.substr(end.size() - same);
  }
  if (std::size_t value = end.rfind('%'); value != std::string_view::npos) {
    end.remove_prefix(std::min(end.size(), end.find(' ', value)));
  }
  while (!end.empty() && !std::isalpha(static_cast<unsigned char>(end.front())))
    end.remove_prefix(1);
  if (!end.empty() && end.back() == '\n') end.remove_suffix(1);
  return std::string(end);
}

// Whether a line of the page is text: bare, as in a display, or the argument
// of a quoting macro, closing punctuation aside.
bool pageQuotes(const std::string &page, const std::string &text) {
  for (std::string line : linesOf(page)) {
    if (line.size() > 2 && line[line.size() - 2] == ' ' &&
        std::ispunct(static_cast<unsigned char>(line.back()))) {
      line.resize(line.size() - 2);
    }
    for (const char *macro : {"", ".Dq Li ", ".Dl ", ".It Li "}) {
      if (line == macro + text) return true;
    }
  }
  return false;
}

void expectQuoted(const std::string &page, const std::string &text) {
  EXPECT_TRUE(pageQuotes(page, text)) << "not quoted: " << text;
}

std::string readme() { return krvtest::readFile(krvtest::sourceDir() + "/README.md"); }

TEST(ManualPages, QuoteTheLaunchersTextsAsItPrintsThem) {
  const std::string page = krvtest::readFile(kPages[1]);
  const std::initializer_list<std::string_view> loadRefusals = {kLoadNotListed, kLoadUnreadable,
                                                                kLoadUnsignable};
  for (const std::string &text :
       {sharedStart({kUnprivilegedWarning}), sharedStart({kStatusStartUp}),
        sharedStart({kStatusVerifySignatures}), sharedStart({kStatusEnvironmentReady}),
        sharedStart({kStatusStartApplication}), sharedStart({kStatusInsufficientPrivilege}),
        sharedStart({kSignatureIndexMissing, kSignatureNotListed}), sharedStart(loadRefusals)}) {
    expectQuoted(page, text);
  }
  // The README quotes in code spans, wrapped as a paragraph may be, and shows
  // a refusal's words (the message after its opening "KRV Error:") in a record
  // of the system log.
  const std::string readmeText = oneLine(readme());
  const std::string notListed = sharedStart({kSignatureNotListed});
  for (const std::string &quote :
       {"`" + sharedStart({kStatusStartApplication}) + "`", "`" + sharedStart(loadRefusals),
        sharedEnd(loadRefusals) + "`", ": " + notListed.substr(notListed.find(": ") + 2)}) {
    EXPECT_NE(readmeText.find(quote), std::string::npos) << "not in the README: " << quote;
  }
}

// The values in a line of krv-sign's output, each with the name its page
// gives it: whole paths, then the numbers in turn; the text in the line's
// closing parentheses is always REASON.
struct Values {
  std::vector<std::pair<std::string, std::string>> paths;
  std::vector<std::string> numbers;
};

// The line as the page quotes it: "PATH: not listed".
std::string inPageForm(const std::string &line, Values values) {
  std::string form;
  const std::size_t reason = line.ends_with(')') ? line.rfind('(') : std::string::npos;
  for (std::size_t at = 0; at < line.size();) {
    auto path = std::find_if(values.paths.begin(), values.paths.end(), [&](const auto &named) {
      return line.compare(at, named.first.size(), named.first) == 0;
    });
    if (path != values.paths.end()) {
      form += path->second;
      at += path->first.size();
    } else if (at == reason) {
      return form + "(REASON)";
    } else if (std::isdigit(static_cast<unsigned char>(line[at])) && !values.numbers.empty()) {
      form += values.numbers.front();
      values.numbers.erase(values.numbers.begin());
      at = line.find_first_not_of("0123456789.", at);
    } else {
      form += line[at++];
    }
  }
  return form;
}

// The line with each absolute path and each number as a mark of its kind.
std::string shapeOf(const std::string &line) {
  std::string shape;
  for (std::size_t at = 0; at < line.size();) {
    bool path = line[at] == '/' && (at == 0 || line[at - 1] == ' ');
    if (path || std::isdigit(static_cast<unsigned char>(line[at]))) {
      shape += path ? "<path>" : "<number>";
      at = path ? line.find_first_of(": ", at) : line.find_first_not_of("0123456789.", at);
      at = std::min(at, line.size());
    } else {
      shape += line[at++];
    }
  }
  return shape;
}

// Whether text holds an example of the line: a line like it, with paths and
// numbers of its own.
bool holdsAnExampleOf(const std::string &text, const std::string &line) {
  const std::vector<std::string> lines = linesOf(text);
  return std::any_of(lines.begin(), lines.end(), [&](const std::string &candidate) {
    return shapeOf(candidate) == shapeOf(line);
  });
}

// Signs tree, then adds a file and a FIFO named like a shared object: a
// check finds a file that passes, one not listed and one unreadable.
void signThenBreak(const krvtest::Tree &tree) {
  tree.add("bin/KRV.pm", "1;\n");
  tree.add("lib64/listed.so", "listed");
  ASSERT_EQ(krvtest::krvSign({tree.root}).exitCode, 0);
  tree.add("lib64/added.so", "added");
  ASSERT_EQ(mkfifo((tree.root + "/lib64/fifo.so").c_str(), 0644), 0);
}

TEST(ManualPages, QuoteKrvSignsLinesAsItPrintsThem) {
  const std::string page = krvtest::readFile(kPages[0]);
  krvtest::Tree tree;
  tree.add("bin/KRV.pm", "1;\n");
  RunResult signing = krvtest::krvSign({tree.root});
  ASSERT_EQ(signing.exitCode, 0) << signing.err;
  expectQuoted(page, inPageForm(linesOf(signing.out).at(0), {{}, {"N", "B", "S"}}));
  EXPECT_TRUE(holdsAnExampleOf(page, linesOf(signing.out).at(0))) << signing.out;

  signThenBreak(tree);
  const Values failing = {
      {{tree.root + "/lib64/added.so", "PATH"}, {tree.root + "/lib64/fifo.so", "PATH"}}, {}};
  std::vector<std::string> check = linesOf(krvtest::krvSign({"--check", tree.root}).out);
  ASSERT_EQ(check.size(), 3u);  // not listed, unreadable, the summary
  for (const std::string &line : {check[0], check[1]})
    expectQuoted(page, inPageForm(line, failing));
  EXPECT_TRUE(holdsAnExampleOf(page, check[0])) << check[0];
  expectQuoted(page, inPageForm(check[2], {{}, {"N", "M", "B", "S"}}));
  EXPECT_TRUE(holdsAnExampleOf(page, check[2])) << check[2];
  expectQuoted(page, inPageForm(linesOf(krvtest::krvSign({tree.root}).err).at(0), failing));

  unlink((tree.root + "/lib64/fifo.so").c_str());
  krvtest::writeFile(tree.root + "/krv.sig", "short");
  expectQuoted(page, inPageForm(linesOf(krvtest::krvSign({"--check", tree.root}).out).at(0),
                                {{{tree.root, "DIR"}}, {}}));

  for (EntryKind kind :
       {EntryKind::perlSource, EntryKind::sharedObject, EntryKind::otherFile, EntryKind::notFile}) {
    expectQuoted(page, entryClass(kind).label);
  }
  expectQuoted(page, entryClass(EntryKind::perlSource, true).label);
}

// krv-sign's JSON lines: its page names each verdict they give, and each line
// the README shows has the keys, in order, of the real line of its verdict.
TEST(ManualPages, JsonLinesAsKrvSignPrintsThem) {
  krvtest::Tree tree;
  signThenBreak(tree);
  std::vector<nlohmann::ordered_json> objects;
  for (const std::string &line :
       linesOf(krvtest::krvSign({"--check", "--format=jsonl", tree.root}).out)) {
    objects.push_back(nlohmann::ordered_json::parse(line));
  }
  const std::string page = krvtest::readFile(kPages[0]);
  for (const auto &object : objects) {
    if (object.contains("verdict")) expectQuoted(page, object["verdict"].get<std::string>());
  }
  auto keys = [](const nlohmann::ordered_json &object) {
    std::vector<std::string> names;
    for (const auto &item : object.items()) names.push_back(item.key());
    return names;
  };
  int examples = 0;
  for (const std::string &line : linesOf(readme())) {
    if (!line.starts_with("    {\"")) continue;
    SCOPED_TRACE(line);
    ++examples;
    auto example = nlohmann::ordered_json::parse(line);
    auto real = std::find_if(objects.begin(), objects.end(), [&](const auto &object) {
      return example.contains("exit") ? object.contains("exit")
                                      : object.value("verdict", "") == example.value("verdict", "");
    });
    ASSERT_NE(real, objects.end());
    EXPECT_EQ(keys(example), keys(*real));
  }
  EXPECT_EQ(examples, 4);  // one of each verdict and the summary
}

TEST(ManualPages, QuoteKrvSignsHashFailureAsItPrintsIt) {
#ifdef KRV_SANITIZE
  GTEST_SKIP() << "the fault library cannot be preloaded under the sanitizers";
#endif
  krvtest::Tree tree;
  tree.add("lib64/a.so", "a");
  ASSERT_EQ(krvtest::krvSign({tree.root}).exitCode, 0);
  krvtest::RunOptions faults;
  faults.env = {"PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + KRV_FAULTS_LIBRARY,
                "KRVFAULT_HMAC_PROCESS=1"};
  std::vector<std::string> check = linesOf(krvtest::krvSign({"--check", tree.root}, faults).out);
  ASSERT_EQ(check.size(), 2u);  // the file, the summary
  expectQuoted(krvtest::readFile(kPages[0]),
               inPageForm(check[0], {{{tree.root + "/lib64/a.so", "PATH"}}, {}}));
}

TEST(ManualPages, ShowNoKeyValue) {
  char mask[9];
  std::snprintf(mask, sizeof mask, "%08x", KRV_KEY_MASK);
  for (const std::string &page : kPages) {
    SCOPED_TRACE(page);
    std::string source = krvtest::readFile(page);
    std::string shown = run({"/usr/bin/groff", "-mandoc", "-Tascii", "-P-c", page}).out;
    for (const std::string &secret :
         {std::string(KRV_KEY_CONSTANT), krvtest::installationKeyText(), std::string(mask),
          std::string(KRV_TOKEN_WORD1), std::string(KRV_TOKEN_WORD2)}) {
      EXPECT_EQ(source.find(secret), std::string::npos) << secret;
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
  }
}

// Every entry below dir, by its path relative to it.
std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &entry : krvtest::treeDigest(dir, false)) names.insert(entry.first);
  return names;
}

RunResult install(const std::string &prefix, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> command = {KRV_CMAKE_COMMAND, "--install", KRV_BINARY_DIR, "--prefix",
                                      prefix};
  command.insert(command.end(), extra.begin(), extra.end());
  return run(command);
}

TEST(ToolsComponent, InstallsTheToolsAndThePagesAndNothingOfItReachesTheApplication) {
  krvtest::TempDir tools, application, unnamed;
  ASSERT_EQ(install(tools.path, {"--component", "tools"}).exitCode, 0);
  EXPECT_EQ(entries(tools.path),
            (std::set<std::string>{
                "", "/bin", "/bin/krv-sign", "/bin/krv-bundle", "/lib", "/lib/krv",
                "/lib/krv/krv-launcher", "/lib/krv/lib64", "/lib/krv/lib64/libkrv.so",
                "/lib/krv/lib64/perl", "/lib/krv/lib64/perl/KRV",
                "/lib/krv/lib64/perl/KRV/LaunchToken.pm", "/lib/krv-tools",
                "/lib/krv-tools/audit", "/lib/krv-tools/audit/libkrv-audit.so",
                "/lib/krv-tools/bundle", "/lib/krv-tools/bundle/krv-bundle-entry.pm",
                "/lib/krv-tools/bundle/KRVBundleRecorder.pm",
                "/lib/krv-tools/bundle/libkrv-bundle-record.so", "/lib/krv-tools/bundle/perl",
                "/lib/krv-tools/bundle/perl/KRV", "/lib/krv-tools/bundle/perl/KRV/Bundle",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Common.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Entry.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Files.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Layout.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Options.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Plan.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Record.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Report.pm",
                "/lib/krv-tools/bundle/perl/KRV/Bundle/Scan.pm",
                "/lib/krv-tools/krv-check-mail", "/lib/systemd", "/lib/systemd/system",
                "/lib/systemd/system/krv-check@.service", "/lib/systemd/system/krv-check@.timer",
                "/lib/systemd/system/krv-check-mail@.service",
                "/share", "/share/bash-completion", "/share/bash-completion/completions",
                "/share/bash-completion/completions/krv-sign",
                "/share/bash-completion/completions/krv-bundle", "/share/man", "/share/man/man1",
                "/share/man/man1/krv-sign.1",
                "/share/man/man1/krv-bundle.1", "/share/man/man8", "/share/man/man8/krv-launcher.8"}));
  RunResult version = run({tools.path + "/bin/krv-sign", "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, krvtest::formatted(kVersion, KRV_VERSION));
  EXPECT_EQ(krvtest::readFile(tools.path + "/share/man/man1/krv-sign.1"),
            krvtest::readFile(kPages[0]));

  // The installed krv-bundle lays out what it was installed with, found
  // beside itself, and signs with the installed krv-sign.
  krvtest::writeFile(tools.path + "/hello.pl", "print qq{hello\\n};\n");
  RunResult bundled =
      run({tools.path + "/bin/krv-bundle", "-v", tools.path + "/hello.pl", tools.path + "/inst"});
  ASSERT_EQ(bundled.exitCode, 0) << bundled.err;
  EXPECT_NE(bundled.out.find("  launcher krv-launcher <- " + tools.path +
                             "/bin/../lib/krv/krv-launcher\n"),
            std::string::npos)
      << bundled.out;
  EXPECT_EQ(krvtest::readFile(tools.path + "/inst/lib64/libkrv.so"),
            krvtest::readFile(tools.path + "/lib/krv/lib64/libkrv.so"));
  EXPECT_EQ(run({tools.path + "/bin/krv-sign", "--check", tools.path + "/inst"}).exitCode, 0);

  // The whole installation is the application's own component and no more.
  ASSERT_EQ(install(application.path).exitCode, 0);
  ASSERT_EQ(install(unnamed.path, {"--component", "Unspecified"}).exitCode, 0);
  EXPECT_EQ(entries(application.path), entries(unnamed.path));
  EXPECT_EQ(entries(application.path).count("/krv-launcher"), 1u);
  EXPECT_EQ(entries(application.path).count("/bin/krv-sign"), 0u);
  EXPECT_EQ(entries(application.path).count("/share"), 0u);
}

}  // namespace
