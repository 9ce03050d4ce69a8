// SPDX-License-Identifier: ISC
// Every place in the installation where Perl or the dynamic loader looks for
// code: a file written there after the sweep never runs, and the
// installation is as it was. The loader's places are the paths it reports
// trying on this host, so a folder a new glibc adds to its search is a row of
// its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "integrity/messages.h"
#include "krv_settings.h"
#include "krv_test_perl.h"
#include "tests/support/formatted.h"
#include "tests/support/harness.h"

namespace {

using krvtest::Installation;
using krvtest::RunOptions;
using krvtest::RunResult;

const std::string kSystemArch = krvtest::kPerlVendorArch;
// A system library with libraries of its own, none of them mapped by the
// launcher or perl: the loader looks for those through the inherited run
// path of the object that needs it.
constexpr char kSystemWithNeeds[] = "/usr/lib/x86_64-linux-gnu/libmagic.so.1";

// Writes a marker into DIR and says so, should it ever run.
constexpr char kPlantedObject[] = R"(#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void ran(void) {
  char path[4096];
  snprintf(path, sizeof path, "%s/RAN", getenv("DIR") ? getenv("DIR") : ".");
  FILE *f = fopen(path, "w");
  if (f) fclose(f);
  puts("PLANTED RAN");
  fflush(stdout);
}
)";
constexpr char kPlantedSource[] =
    "BEGIN { open my $f, '>', \"$ENV{DIR}/RAN\"; print \"PLANTED RAN\\n\" }\n"
    "sub planted { 1 }\n1;\n";

// Plants PLANTED at PLANT (its folders made), then loads as LOAD says.
constexpr char kScript[] = R"(use strict; use warnings;
print "before\n";
if (my $plant = $ENV{PLANT}) {
  require File::Path; require File::Basename; require File::Copy;
  File::Path::make_path(File::Basename::dirname($plant));
  File::Copy::copy($ENV{PLANTED}, $plant) or die "plant $plant: $!";
}
my $load = $ENV{LOAD};
if ($load eq 'object') {
  require DynaLoader;
  my $handle = DynaLoader::dl_load_file("$ENV{DIR}/lib64/perl/auto/Plant/Plant.so", 0);
  print $handle ? "loaded\n" : "not loaded: " . DynaLoader::dl_error() . "\n";
} else {
  eval $load; print $@ ? "died: $@" : "survived\n";
}
)";

void compile(const std::string &source, const std::string &output,
             const std::vector<std::string> &flags) {
  std::vector<std::string> command = {KRV_TEST_CC, "-shared", "-fPIC", "-o", output,
                                      "-x",        "c",       source,  "-x", "none"};
  command.insert(command.end(), flags.begin(), flags.end());
  RunResult compiled = krvtest::runCommand(command);
  ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
}

// path without "//", "/./" and "NAME/..": as the kernel resolves it in a
// tree without links, and as a refusal names it.
std::string lexical(const std::string &path) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string joined;
  for (const std::string &part : parts) joined += "/" + part;
  return joined;
}

// The installation's files, without its folders, whose times a plant changes.
std::map<std::string, std::string> filesOf(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &[path, entry] : krvtest::treeDigest(dir)) {
    if (entry.rfind("40", 0) != 0) files[path] = entry;
  }
  return files;
}

struct Row {
  std::string name;
  std::string plant;  // absolute, as the search spells it
  std::string load;   // "object", or Perl code that loads
  std::string planted;
};

TEST(PlantedFiles, AFileWrittenWhereverPerlOrTheLoaderLooksAfterTheSweepNeverRuns) {
  if (!krvtest::runningAsRoot()) GTEST_SKIP() << "needs root";
  if (!KRV_VERIFIED_LOADING) GTEST_SKIP() << "verified loading is off in this build";
  Installation installation = krvtest::makeInstallation(
      {.runtime = krvtest::Runtime::real, .sign = false, .entryScript = kScript});
  const std::string dir = krvtest::realPath(installation.dir);
  const std::string scratch = krvtest::realPath(installation.root);

  // The object and the library it needs, and the files to plant.
  krvtest::writeFile(scratch + "/dep.c", "int krvPlantDep(void) { return 7; }\n");
  krvtest::writeFile(scratch + "/plant.c",
                     "int krvPlantDep(void);\nint krvPlant(void) { return krvPlantDep(); }\n");
  krvtest::writeFile(scratch + "/planted.c", kPlantedObject);
  krvtest::writeFile(scratch + "/planted.pm", kPlantedSource);
  krvtest::makeDirectories(dir + "/lib64/perl/auto/Plant");
  compile(scratch + "/dep.c", dir + "/lib64/libkrvplantdep.so", {"-Wl,-soname,libkrvplantdep.so"});
  compile(scratch + "/planted.c", scratch + "/planted.so", {});
  // The system library first: the loader then searches the whole run path
  // for it before it finds the installation's own.
  std::vector<std::string> objectFlags = {
      "-Wl,--disable-new-dtags", "-Wl,-rpath," + dir + "/lib64:$ORIGIN", "-Wl,--no-as-needed"};
  bool inherited = access(kSystemWithNeeds, R_OK) == 0;
  if (inherited) objectFlags.push_back(kSystemWithNeeds);
  objectFlags.insert(objectFlags.end(), {"-L" + dir + "/lib64", "-lkrvplantdep"});
  compile(scratch + "/plant.c", dir + "/lib64/perl/auto/Plant/Plant.so", objectFlags);
  if (HasFatalFailure()) return;
  for (const char *item : {"JSON/XS.pm", "auto/JSON/XS"}) {
    RunResult copied = krvtest::runCommand(
        {"/bin/sh", "-c", "mkdir -p \"$(dirname \"$2\")\" && cp -R \"$1\" \"$2\"", "sh",
         kSystemArch + "/" + item, dir + "/lib64/perl/" + item});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
  }
  krvtest::putFile(dir, "lib64/perl/KRV/Signed.pm", "package KRV::Signed;\n1;\n");
  krvtest::putFile(dir, "lib64/perl/KRV/Auto.pm",
                   "package KRV::Auto;\nuse AutoLoader 'AUTOLOAD';\n1;\n");
  krvtest::putFile(dir, "lib64/perl/KRV/Plantxs.pm",
                   "package KRV::Plantxs;\nrequire XSLoader;\nXSLoader::load();\n1;\n");
  krvtest::sign(installation);

  auto options = [&](const Row &row) {
    RunOptions run;
    run.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DIR=" + dir, "LOAD=" + row.load};
    if (!row.plant.empty()) {
      run.env->push_back("PLANT=" + row.plant);
      run.env->push_back("PLANTED=" + row.planted);
    }
    return run;
  };
  const std::string object = scratch + "/planted.so", source = scratch + "/planted.pm";

  // The loader's rows: every path inside DIR it tries when plain perl loads
  // the object, but for the files it finds there.
  RunOptions traced = options({"", "", "object", ""});
  traced.cwd = dir;
  traced.recordVariable = false;
  traced.env->push_back("LD_DEBUG=libs");
  RunResult plain = krvtest::runCommand({"/usr/bin/perl", dir + "//bin/KRV.pm"}, traced);
  ASSERT_EQ(plain.out, "before\nloaded\n") << plain.err;
  std::vector<Row> rows;
  std::set<std::string> seen;
  constexpr std::string_view kTrying = "trying file=";
  for (std::size_t at = plain.err.find(kTrying); at != std::string::npos;
       at = plain.err.find(kTrying, at)) {
    at += kTrying.size();
    std::string path = plain.err.substr(at, plain.err.find_first_of(" \n", at) - at);
    if (path.rfind(dir + "/", 0) != 0 || access(path.c_str(), F_OK) == 0) continue;
    if (seen.insert(path).second) rows.push_back({"the loader's " + path, path, "object", object});
  }
  // The searches the rows must hold: the run path by DIR's name, $ORIGIN,
  // and the system library's libraries through the inherited run path.
  auto tried = [&](const std::string &prefix, const std::string &name) {
    for (const Row &row : rows) {
      if (row.plant.rfind(prefix, 0) == 0 && row.plant.ends_with("/" + name)) return true;
    }
    return false;
  };
  if (inherited) {
    EXPECT_TRUE(tried(dir + "/lib64/", "libmagic.so.1")) << plain.err;
    EXPECT_TRUE(tried(dir + "/lib64/perl/auto/Plant/", "libmagic.so.1")) << plain.err;
    EXPECT_TRUE(tried(dir + "/lib64/", "liblzma.so.5")) << plain.err;
  } else {
    EXPECT_TRUE(tried(dir + "/lib64/", "libkrvplantdep.so")) << plain.err;
    std::cerr << "no " << kSystemWithNeeds << " here: no rows for inherited run paths\n";
  }
  // Perl's rows.
  const std::string perl = dir + "/lib64/perl/";
  rows.insert(
      rows.begin(),
      {
          {"a module in a module folder", perl + "KRV/Planted.pm", "require KRV::Planted", source},
          {"a module in a folder made after the sweep", dir + "/lib64/extra/Planted.pm",
           "require lib; lib->import(\"$ENV{DIR}/lib64/extra\"); require Planted", source},
          {".pmc beside a signed module", perl + "KRV/Signed.pmc", "require KRV::Signed", source},
          {".pmc beside a signed module required by path", perl + "KRV/Signed.pmc",
           "require \"$ENV{DIR}/lib64/perl/KRV/Signed.pm\"", source},
          {".al of a signed module", perl + "auto/KRV/Auto/planted.al",
           "require KRV::Auto; KRV::Auto::planted()", source},
          {".ix of a signed module", perl + "auto/KRV/Auto/autosplit.ix", "require KRV::Auto",
           source},
          {".bs beside a signed XS object", perl + "auto/JSON/XS/XS.bs", "require JSON::XS",
           source},
          {"an XS object in auto/", perl + "auto/KRV/Plantxs/Plantxs.so", "require KRV::Plantxs",
           object},
      });

  const std::map<std::string, std::string> before = filesOf(dir);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    RunResult result = krvtest::runLauncher(installation, options(row));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "before\n" + krvtest::formatted(kLoadNotListed, lexical(row.plant)));
    // Nothing ran that could write: the installation holds what it held,
    // and the planted file.
    std::map<std::string, std::string> after = filesOf(dir);
    after.erase(lexical(row.plant).substr(dir.size()));
    EXPECT_EQ(after, before);
    unlink(row.plant.c_str());
    unlink((dir + "/RAN").c_str());
  }
}

}  // namespace
