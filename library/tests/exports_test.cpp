// SPDX-License-Identifier: MIT
// What leaves libkxcall.so: only the KX entry points, and no GUI toolkit.
#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <set>
#include <string>

#include "testsupport.h"

namespace {

// The suffixed name is the one the soname test expects, and the tests read that built file on
// disk.
std::string LibraryPath() { return kxtest::bin_dir() + "/libkxcall.so.1"; }

// Lines of a command's standard output.
std::vector<std::string> OutputLines(const std::string& command) {
  std::vector<std::string> lines;
  // A command that cannot be started yields no lines, which the export and soname tests turn into
  // a failed expectation.
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return lines;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  ::pclose(out);
  return lines;
}

TEST(LibraryExports, OnlyTheBuiltKxEntryPointsLeaveTheLibrary) {
  std::set<std::string> exported;
  for (const std::string& line : OutputLines("nm -D --defined-only " + LibraryPath())) {
    // nm puts the name last, as in "... T KXInit@@KXCALL_1", so the text after the final space is
    // the symbol. With no space, npos + 1 wraps to 0 and the whole line is kept.
    const std::string symbol = line.substr(line.rfind(' ') + 1);
    if (symbol == "KXCALL_1") continue;  // the version node itself
    // Every export carries the version node of the library's ABI.
    const auto at = symbol.find("@@");
    // A symbol without "@@" compares as an empty version and fails here, yet is still inserted
    // whole, so the set below shows it too.
    EXPECT_EQ(at == std::string::npos ? "" : symbol.substr(at + 2), "KXCALL_1") << symbol;
    exported.insert(symbol.substr(0, at));
  }
  // Set equality catches a missing entry point as well as an extra one.
  EXPECT_EQ(exported, (std::set<std::string>{"KXConvID", "KXEnd", "KXEndAll", "KXInit", "KXRecvData",
                                            "KXRecvDataInfo", "KXSendData", "KXSendDataSync"}));

  // RTLD_NOW resolves every function reference during loading, so an unresolved one fails here and
  // not at a first call.
  void* library = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const std::string& name : exported) EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
  ::dlclose(library);
}

TEST(LibraryExports, LibraryIsNamedByItsSoname) {
  bool named = false;
  for (const std::string& line : OutputLines("readelf -d " + LibraryPath()))
    named = named || (line.find("(SONAME)") != std::string::npos &&
                      line.find("[libkxcall.so.1]") != std::string::npos);
  EXPECT_TRUE(named);
}

TEST(LibraryExports, LibraryNeedsNoGuiToolkit) {
  for (const std::string& line : OutputLines("readelf -d " + LibraryPath())) {
    // NEEDED entries name direct dependencies only; libraries those pull in are not examined.
    if (line.find("(NEEDED)") == std::string::npos) continue;
    EXPECT_EQ(line.find("Qt"), std::string::npos) << line;
    EXPECT_EQ(line.find("gtk"), std::string::npos) << line;
  }
}

}  // namespace
