// SPDX-License-Identifier: ISC
// The dynamic names of real objects, as read for the XS door, against what
// binutils' readelf reads of the same files; and every prefix of an object
// reads as malformed or as the whole, never as something else.
#include "runtime/elf_dynamic.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

std::vector<unsigned char> bytesOf(const std::string &path) {
  std::string text = krvtest::readFile(path);
  return {text.begin(), text.end()};
}

// "NEEDED name", ..., then "RUNPATH ...", "RPATH ...", "SONAME ..." as present.
std::vector<std::string> ours(const std::vector<unsigned char> &bytes) {
  DynamicNames names;
  EXPECT_EQ(readDynamicNames(bytes, &names), ElfRead::read);
  std::vector<std::string> lines;
  for (std::string_view needed : names.needed) lines.push_back("NEEDED " + std::string(needed));
  if (names.hasRunPath) lines.push_back("RUNPATH " + std::string(names.runPath));
  if (names.hasRPath) lines.push_back("RPATH " + std::string(names.rPath));
  if (!names.soname.empty()) lines.push_back("SONAME " + std::string(names.soname));
  return lines;
}

std::vector<std::string> readelfs(const std::string &path) {
  krvtest::RunResult result = krvtest::runCommand({"/usr/bin/readelf", "-dW", path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> needed, rest;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    for (const char *tag : {"NEEDED", "RUNPATH", "RPATH", "SONAME"}) {
      std::string marker = std::string("(") + tag + ")";
      std::size_t at = line.find(marker);
      std::size_t open = line.find('[', at), close = line.rfind(']');
      if (at == std::string::npos || open == std::string::npos) continue;
      std::string entry = std::string(tag) + " " + line.substr(open + 1, close - open - 1);
      (std::string(tag) == "NEEDED" ? needed : rest).push_back(entry);
    }
  }
  // Ours lists RUNPATH, RPATH, SONAME in that order after every NEEDED.
  for (const char *tag : {"RUNPATH ", "RPATH ", "SONAME "}) {
    for (const std::string &entry : rest) {
      if (entry.rfind(tag, 0) == 0) needed.push_back(entry);
    }
  }
  return needed;
}

const std::vector<std::string> kObjects = {
    KRV_RUNTIME_LIBRARY, KRV_FIXTURES_DIR "/libkrvtestwide.so",
    KRV_FIXTURES_DIR "/libkrvtestneedsbypath.so",
    "/usr/lib/x86_64-linux-gnu/perl5/5.36/auto/JSON/XS/XS.so"};

TEST(ElfDynamic, RealObjectsReadAsReadelfReadsThem) {
  if (access("/usr/bin/readelf", X_OK) != 0) GTEST_SKIP() << "no readelf here";
  for (const std::string &path : kObjects) {
    SCOPED_TRACE(path);
    if (access(path.c_str(), R_OK) != 0) {
      ADD_FAILURE() << "missing";
      continue;
    }
    std::vector<std::string> expected = readelfs(path);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ours(bytesOf(path)), expected);
  }
}

TEST(ElfDynamic, EveryPrefixOfAnObjectIsMalformedOrReadsWhole) {
  std::vector<unsigned char> whole = bytesOf(KRV_FIXTURES_DIR "/libkrvtestneedsbypath.so");
  std::vector<std::string> expected = ours(whole);
  std::size_t readable = 0;
  for (std::size_t size = 0; size < whole.size(); ++size) {
    std::vector<unsigned char> prefix(whole.begin(), whole.begin() + size);
    DynamicNames names;
    if (readDynamicNames(prefix, &names) == ElfRead::malformed) {
      EXPECT_TRUE(names.needed.empty()) << size;
      continue;
    }
    ++readable;
    EXPECT_EQ(ours(prefix), expected) << size;
  }
  // The section headers at the end are not needed: the longest prefixes read.
  EXPECT_GT(readable, 0u);
}

TEST(ElfDynamic, WhatIsNoObjectIsMalformed) {
  for (std::string text : {std::string(),
                           std::string("\x7f"
                                       "ELF"),
                           std::string("#!/bin/sh\n"), std::string(64, '\0')}) {
    DynamicNames names;
    EXPECT_EQ(readDynamicNames({reinterpret_cast<const unsigned char *>(text.data()), text.size()},
                               &names),
              ElfRead::malformed)
        << text;
  }
}

}  // namespace
