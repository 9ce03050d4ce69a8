// SPDX-License-Identifier: ISC
// krv-bench on its smallest profile: that it runs through, prints each of its
// figures, and draws the sweep as asked. What it measures is not checked
// here; benchmarks are run, never timed by tests.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/harness.h"

namespace {

using krvtest::readFile;
using krvtest::TempDir;

int count(const std::string &text, const std::string &what) {
  int found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++found;
  }
  return found;
}

TEST(Bench, PrintsEveryFigureAndDrawsALanePerWorkerAndABarPerFileHashed) {
  TempDir dir;
  const std::string svg = dir.path + "/sweep.svg", out = dir.path + "/out.txt";
  const std::string command = std::string(KRV_BENCH_BINARY) + " --profile tiny --rounds 2 --loading-rounds 2 --dir '" +
                              dir.path + "/tree' --timeline '" + svg + "' >'" + out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(out);
  std::string printed = readFile(out);
  for (const char *label :
       {"launcher (all cpus), s", "launcher (one cpu), s", "openssl dgst -sha3-256 -hmac, s",
        "critical-path bound, s", "sha3-256 per thread, all busy, MB/s", "ratio launcher / openssl",
        "ratio launcher one cpu / openssl there", "openssl, on the launcher's one cpu, s", "peak KiB, launcher (all cpus)",
        "2 KB modules", "14 KB modules", "200 KB modules", "medians of 2 interleaved rounds",
        "verified loading, paired over 2 rounds", "the loads alone, timed inside"}) {
    EXPECT_NE(printed.find(label), std::string::npos) << label << " in\n" << printed;
  }
  // Either the counts or the reason they are missing.
  EXPECT_TRUE(printed.find("instructions per byte, launcher") != std::string::npos ||
              printed.find("instruction counts: not shown") != std::string::npos)
      << printed;

  // "profile tiny: F files, N hashed, ..."
  std::size_t hashedAt = printed.find(" hashed, ");
  ASSERT_NE(hashedAt, std::string::npos) << printed;
  std::size_t numberAt = printed.rfind(' ', hashedAt - 1) + 1;
  int hashed = std::stoi(printed.substr(numberAt, hashedAt - numberAt));
  std::string picture = readFile(svg);
  ASSERT_EQ(picture.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_NE(picture.find("</svg>\n"), std::string::npos);
  // One bar per file hashed, each with its file named in its title.
  EXPECT_EQ(count(picture, "</title></rect>"), hashed);
  // Lanes numbered from 0, each labelled once.
  const std::string lane = "\">worker ";
  int lanes = count(picture, lane);
  EXPECT_GE(lanes, 1);
  std::set<int> numbers;
  for (std::size_t at = picture.find(lane); at != std::string::npos; at = picture.find(lane, at + 1)) {
    numbers.insert(std::stoi(picture.substr(at + lane.size())));
  }
  EXPECT_EQ(static_cast<int>(numbers.size()), lanes);
  EXPECT_EQ(*numbers.rbegin(), lanes - 1);
  // The largest file labelled on its bar, the bound and the walk's end as lines.
  EXPECT_NE(picture.find(">libbig0.so 3 MB</text>"), std::string::npos);
  EXPECT_NE(picture.find(">critical-path bound "), std::string::npos);
  EXPECT_NE(picture.find(">walk done "), std::string::npos);
  EXPECT_EQ(count(picture, "<line "), 2);
}

// krv-bench --program on a small program: it bundles it, runs the rounds and
// prints every figure of the split; a program that is not there is a usage
// error that says what to do.
TEST(Bench, ProgramBenchmarkBundlesTheProgramAndPrintsTheSplit) {
  TempDir dir;
  const std::string script = dir.path + "/greet.pl", out = dir.path + "/out.txt";
  krvtest::writeFile(script, "use strict; use warnings; use File::Temp (); print \"hello @ARGV\\n\";\n");
  const std::string command = std::string(KRV_BENCH_BINARY) + " --program '" + script +
                              "' --rounds 2 --dir '" + dir.path + "/work' -- one two >'" + out +
                              "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(out);
  std::string printed = readFile(out);
  for (const char *label :
       {"greet.pl 'one' 'two', 2 interleaved rounds", "perl, ms", "launcher, ms",
        "ratio launcher / perl", "  before RunPerl, ms", "  Perl's start and the entry, ms",
        "  verified loading, ms", "  the program, ms", "peak KiB, perl", "peak KiB, launcher"}) {
    EXPECT_NE(printed.find(label), std::string::npos) << label << " in\n" << printed;
  }
  EXPECT_TRUE(printed.find("launcher, M user instructions") != std::string::npos ||
              printed.find("instruction counts: not shown") != std::string::npos)
      << printed;

  const std::string missing = std::string(KRV_BENCH_BINARY) + " --program '" + dir.path +
                              "/nothing.pl' >'" + out + "' 2>&1";
  int status = std::system(missing.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_EQ(readFile(out), "krv-bench: no program at " + dir.path +
                               "/nothing.pl (install it first, e.g. from its Debian package)\n");
}

}  // namespace
