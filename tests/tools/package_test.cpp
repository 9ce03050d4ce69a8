// SPDX-License-Identifier: ISC
// The krv-tools Debian package: built by CPack from the tools component, it
// holds everything that component installs, takes its dependencies from
// dpkg-shlibdeps, passes lintian without a warning, and its krv-sign, unpacked
// into a temporary root, signs an installation the launcher then starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/tools/package_support.h"

namespace {

using krvtest::package;
using krvtest::RunResult;
using krvtest::trimmed;

constexpr char kLintian[] = "/usr/bin/lintian";

RunResult run(const std::vector<std::string> &command) { return krvtest::runCommand(command); }

std::string field(const std::string &name) {
  return trimmed(run({krvtest::kDpkgDeb, "--field", package().deb, name}).out);
}

TEST(Package, CarriesTheVersionADescriptionAndTheLibrariesKrvSignNeeds) {
  REQUIRE_PACKAGE();
  EXPECT_EQ(field("Package"), "krv-tools");
  EXPECT_EQ(field("Version"), KRV_VERSION);
  EXPECT_EQ(field("Maintainer"), KRV_PACKAGE_MAINTAINER);
  EXPECT_EQ(field("Homepage"), KRV_PACKAGE_HOMEPAGE);
  EXPECT_NE(field("Description").find("\n krv-sign writes and checks"), std::string::npos);
  // Worked out from the binary: the C library and LibTomCrypt among them.
  std::string depends = field("Depends");
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
  EXPECT_NE(depends.find("libtomcrypt1"), std::string::npos) << depends;
  EXPECT_NE(depends.find("libsystemd0"), std::string::npos) << depends;  // the journal's records
}

TEST(Package, HoldsWhatTheToolsComponentInstallsUnderUsrAndItsKrvSignSignsAnInstallation) {
  REQUIRE_PACKAGE();
  krvtest::TempDir root, component;
  ASSERT_EQ(run({krvtest::kDpkgDeb, "-x", package().deb, root.path}).exitCode, 0);
  ASSERT_EQ(run({KRV_CMAKE_COMMAND, "--install", KRV_BINARY_DIR, "--component", "tools",
                 "--prefix", component.path})
                .exitCode,
            0);
  std::map<std::string, std::string> packaged = krvtest::treeDigest(root.path, false);
  for (const auto &[path, kind] : krvtest::treeDigest(component.path, false)) {
    SCOPED_TRACE(path);
    // Manual pages travel compressed, as Debian keeps them.
    bool page = path.find("/share/man/") == 0 && path.find('.') != std::string::npos;
    EXPECT_EQ(packaged.count("/usr" + path + (page ? ".gz" : "")), 1u);
  }
  EXPECT_EQ(packaged.count("/usr/share/doc/krv-tools/copyright"), 1u);
  EXPECT_NE(krvtest::readFile(root.path + "/usr/lib/systemd/system/krv-check@.service")
                .find("\nExecStart=/usr/bin/krv-sign --check --format=jsonl --state "
                      "/var/lib/krv-check/%i.state $KRV_CHECK_PROMETHEUS $KRV_CHECK_OPTIONS %f\n"),
            std::string::npos);

  krvtest::InstallOptions unsigned_;
  unsigned_.sign = false;
  krvtest::Installation demo = krvtest::makeInstallation(unsigned_);
  const std::string krvSign = root.path + "/usr/bin/krv-sign";
  RunResult signing = run({krvSign, demo.dir});
  ASSERT_EQ(signing.exitCode, 0) << signing.out << signing.err;
  RunResult check = run({krvSign, "--check", "--format=jsonl", demo.dir});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("\"exit\":0"), std::string::npos) << check.out;
  RunResult launch = krvtest::runLauncher(demo, {.args = {"--unpriv"}});
  EXPECT_EQ(launch.exitCode, 0) << launch.out;
  EXPECT_TRUE(krvtest::readRecord(demo).has_value());
}

// Warnings too: the maintainer scripts' handling of the units is where
// lintian has most to say (systemctl called directly, a command by its path).
TEST(Package, LintianReportsNothing) {
  REQUIRE_PACKAGE();
  if (access(kLintian, X_OK) != 0) GTEST_SKIP() << "lintian is not installed";
  RunResult result = run({kLintian, "--fail-on", "warning", package().deb});
  EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "");
}

}  // namespace
