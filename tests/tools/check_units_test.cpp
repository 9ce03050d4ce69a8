// SPDX-License-Identifier: ISC
// The daily check's systemd units and its mail hook, as the tools component
// installs them: systemd-analyze verify finds nothing to report on them, and
// does report a unit whose command is missing, so its silence means something.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using krvtest::RunResult;

constexpr char kSystemdAnalyze[] = "/usr/bin/systemd-analyze";

RunResult install(const std::string &prefix) {
  return krvtest::runCommand({KRV_CMAKE_COMMAND, "--install", KRV_BINARY_DIR, "--component",
                              "tools", "--prefix", prefix});
}

// MANPATH: verify also looks up each Documentation= page with man.
RunResult verify(const std::vector<std::string> &units, const std::string &manPath) {
  std::vector<std::string> command = {kSystemdAnalyze, "verify"};
  command.insert(command.end(), units.begin(), units.end());
  krvtest::RunOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "MANPATH=" + manPath};
  return krvtest::runCommand(command, options);
}

TEST(CheckUnits, VerifyReportsNothingOnTheInstalledUnitsAndAMissingCommandOnABrokenCopy) {
  if (access(kSystemdAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  krvtest::TempDir prefix;
  ASSERT_EQ(install(prefix.path).exitCode, 0);
  const std::string units = prefix.path + "/lib/systemd/system";
  const std::string service = units + "/krv-check@.service";
  const std::string timer = units + "/krv-check@.timer";
  const std::string mail = units + "/krv-check-mail@.service";
  const std::string manPath = prefix.path + "/share/man";
  // The service runs the krv-sign of the same install, on the instance's path.
  EXPECT_NE(krvtest::readFile(service).find("\nExecStart=" + prefix.path +
                                            "/bin/krv-sign --check --format=jsonl --state "
                                            "/var/lib/krv-check/%i.state $KRV_CHECK_PROMETHEUS "
                                            "$KRV_CHECK_OPTIONS %f\n"),
            std::string::npos);
  // The mail hook runs the program of the same install on the failed unit.
  EXPECT_NE(krvtest::readFile(mail).find("\nExecStart=" + prefix.path +
                                         "/lib/krv-tools/krv-check-mail %i\n"),
            std::string::npos);

  struct Case {
    const char *what;
    std::vector<std::string> units;
  };
  const Case cases[] = {
      {"the templates", {service, timer, mail}},
      {"an instance of each",
       {units + "/krv-check@opt-krv.service", units + "/krv-check@opt-krv.timer",
        units + "/krv-check-mail@krv-check@opt-krv.service.service"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RunResult result = verify(c.units, manPath);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }

  krvtest::TempDir broken;
  std::string text = krvtest::readFile(service);
  text.replace(text.find(prefix.path + "/bin/krv-sign"), (prefix.path + "/bin/krv-sign").size(),
               broken.path + "/krv-sign");
  krvtest::writeFile(broken.path + "/krv-check@.service", text);
  RunResult result = verify({broken.path + "/krv-check@.service"}, manPath);
  EXPECT_NE(result.exitCode, 0);
  EXPECT_NE(result.err.find(broken.path + "/krv-sign"), std::string::npos) << result.err;
}

}  // namespace
