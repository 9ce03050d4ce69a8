// SPDX-License-Identifier: ISC
// The krv-tools Debian package as the package tests use it: built by CPack
// once for the whole test program, into a folder of its own.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "tests/support/harness.h"

namespace krvtest {

inline constexpr char kDpkgDeb[] = "/usr/bin/dpkg-deb";

inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct Package {
  TempDir out;
  std::string deb;
  std::string failure;
};

inline const Package &package() {
  static std::unique_ptr<Package> built = [] {
    auto made = std::make_unique<Package>();
    RunResult result = runCommand({KRV_CPACK_COMMAND, "-G", "DEB", "--config",
                                   KRV_BINARY_DIR "/CPackConfig.cmake", "-B", made->out.path});
    std::string arch = trimmed(runCommand({"/usr/bin/dpkg", "--print-architecture"}).out);
    made->deb = made->out.path + "/krv-tools_" KRV_VERSION "_" + arch + ".deb";
    if (result.exitCode != 0 || access(made->deb.c_str(), R_OK) != 0) {
      made->failure = "cpack: " + result.out + result.err;
    }
    return made;
  }();
  return *built;
}

}  // namespace krvtest

#define REQUIRE_PACKAGE()                                                                     \
  if (access(KRV_CPACK_COMMAND, X_OK) != 0 || access(krvtest::kDpkgDeb, X_OK) != 0)           \
    GTEST_SKIP() << "cpack or dpkg-deb is not installed";                                    \
  ASSERT_EQ(krvtest::package().failure, "")
