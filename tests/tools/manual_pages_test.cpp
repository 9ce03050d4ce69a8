// The manual pages: they render without a warning, name every option of
// krv-sign and krv-bundle, show no key value, and install with the tools as a
// component of their own that leaves the application installation as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "krv_settings.h"
#include "tests/support/harness.h"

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
                "/lib/krv/lib64/perl/KRV/LaunchToken.pm", "/lib/systemd", "/lib/systemd/system",
                "/lib/systemd/system/krv-check@.service", "/lib/systemd/system/krv-check@.timer",
                "/share", "/share/man", "/share/man/man1", "/share/man/man1/krv-sign.1",
                "/share/man/man1/krv-bundle.1", "/share/man/man8", "/share/man/man8/krv-launcher.8"}));
  RunResult version = run({tools.path + "/bin/krv-sign", "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "krv-sign " KRV_VERSION "\n");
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
