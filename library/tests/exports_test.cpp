// What leaves libkxcall.so: only the KX entry points, and no GUI toolkit.
#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <set>
#include <string>

#include "testsupport.h"

namespace {

std::string LibraryPath() { return kxtest::bin_dir() + "/libkxcall.so"; }

// Lines of a command's standard output.
std::vector<std::string> OutputLines(const std::string& command) {
  std::vector<std::string> lines;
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
    exported.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(exported, (std::set<std::string>{"KXConvID", "KXEnd", "KXEndAll", "KXInit", "KXRecvData",
                                            "KXRecvDataInfo", "KXSendData", "KXSendDataSync"}));

  void* library = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  for (const std::string& name : exported) EXPECT_NE(::dlsym(library, name.c_str()), nullptr) << name;
  ::dlclose(library);
}

TEST(LibraryExports, LibraryNeedsNoGuiToolkit) {
  for (const std::string& line : OutputLines("readelf -d " + LibraryPath())) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    EXPECT_EQ(line.find("Qt"), std::string::npos) << line;
    EXPECT_EQ(line.find("gtk"), std::string::npos) << line;
  }
}

}  // namespace
