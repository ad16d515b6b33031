// SPDX-License-Identifier: MIT
// A process that loads libkxcall and libkxwin holds the platform once: both
// libraries reach the same platform library, and what one of them leaves in
// the platform's process-wide state (the window table, the last error) the
// other sees.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "testsupport.h"

namespace {

// Platform functions by their linker names, as the libraries import them.
constexpr const char* kWindowDescriptor = "_ZN4plat17window_descriptorEi";
constexpr const char* kWindowFind = "_ZN4plat11window_findEPKc";
constexpr const char* kLastError = "_ZN4plat10last_errorEv";
constexpr const char* kSetLastError = "_ZN4plat14set_last_errorEi";
constexpr const char* kMailslotClose = "_ZN4plat14mailslot_closeEi";
constexpr const char* kSetReceivedVerified = "_ZN4plat21set_received_verifiedEib";

std::string FileOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string_view file = info.dli_fname;
  return std::string(file.substr(file.rfind('/') + 1));
}

int LoadedCopiesOfThePlatform() {
  int copies = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* count) {
        if (std::string_view(info->dlpi_name).find("libkxplatform.so") != std::string_view::npos) {
          ++*static_cast<int*>(count);
        }
        return 0;
      },
      &copies);
  return copies;
}

class OnePlatform : public testing::Test {
 protected:
  void SetUp() override {
    kxcall_ = dlopen((kxtest::bin_dir() + "/libkxcall.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
    kxwin_ = dlopen((kxtest::bin_dir() + "/libkxwin.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(kxcall_, nullptr) << dlerror();
    ASSERT_NE(kxwin_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (kxwin_) dlclose(kxwin_);
    if (kxcall_) dlclose(kxcall_);
  }
  void* kxcall_ = nullptr;
  void* kxwin_ = nullptr;
};

TEST_F(OnePlatform, BothLibrariesReachTheSamePlatformCode) {
  EXPECT_EQ(LoadedCopiesOfThePlatform(), 1);
  for (const char* name : {kWindowDescriptor, kWindowFind, kLastError, kMailslotClose}) {
    SCOPED_TRACE(name);
    void* from_library = dlsym(kxcall_, name);
    void* from_windows = dlsym(kxwin_, name);
    ASSERT_NE(from_library, nullptr);
    EXPECT_EQ(from_library, from_windows);
    EXPECT_EQ(FileOf(from_library), "libkxplatform.so.1");
  }
  // Neither library holds platform code of its own: the code its exports run
  // lies in the library, the platform's in the platform library.
  EXPECT_EQ(FileOf(dlsym(kxcall_, "KXConvID")), "libkxcall.so.1");
  EXPECT_EQ(FileOf(dlsym(kxwin_, "KXWinCreate")), "libkxwin.so.1");
}

TEST_F(OnePlatform, StateLeftThroughOneLibraryIsSeenThroughTheOther) {
  using Create = int32_t (*)(const char*);
  using Destroy = int32_t (*)(int32_t);
  using Descriptor = int32_t (*)(int32_t);
  using PlatformDescriptor = int (*)(int32_t);
  using Find = int32_t (*)(const char*);
  using SetLastError = void (*)(int32_t);
  using LastError = int32_t (*)();
  const auto create = reinterpret_cast<Create>(dlsym(kxwin_, "KXWinCreate"));
  const auto destroy = reinterpret_cast<Destroy>(dlsym(kxwin_, "KXWinDestroy"));
  const auto descriptor = reinterpret_cast<Descriptor>(dlsym(kxwin_, "KXWinDescriptor"));
  const auto platform_descriptor = reinterpret_cast<PlatformDescriptor>(dlsym(kxcall_, kWindowDescriptor));
  const auto find = reinterpret_cast<Find>(dlsym(kxcall_, kWindowFind));
  const auto set_last_error = reinterpret_cast<SetLastError>(dlsym(kxwin_, kSetLastError));
  const auto last_error = reinterpret_cast<LastError>(dlsym(kxcall_, kLastError));
  ASSERT_TRUE(create && destroy && descriptor && platform_descriptor && find && set_last_error && last_error);

  // A window made through kxwin is an own window of the table the library's
  // platform keeps: it has its descriptor there, and the library finds it.
  const std::string title = kxtest::unique_name("kxone-");
  const int32_t window = create(title.c_str());
  ASSERT_GT(window, 0);
  EXPECT_GE(descriptor(window), 0);
  EXPECT_EQ(platform_descriptor(window), descriptor(window));
  EXPECT_EQ(find(title.c_str()), window);
  EXPECT_EQ(destroy(window), 0);
  EXPECT_LT(platform_descriptor(window), 0);

  set_last_error(1234);
  EXPECT_EQ(last_error(), 1234);

  // The verified mark that libkxcall records with a message it reads is
  // what KXWinRecvVerified tells, for that channel alone.
  using SetVerified = void (*)(int32_t, bool);
  using RecvVerified = int32_t (*)(int32_t);
  const auto set_verified = reinterpret_cast<SetVerified>(dlsym(kxcall_, kSetReceivedVerified));
  const auto recv_verified = reinterpret_cast<RecvVerified>(dlsym(kxwin_, "KXWinRecvVerified"));
  ASSERT_TRUE(set_verified && recv_verified);
  struct Case {
    int32_t channel;
    int32_t told;
  };
  set_verified(9, true);
  set_verified(255, true);
  for (const Case c : {Case{9, 1}, Case{10, 0}, Case{255, 1}, Case{1, 0}, Case{0, -1}, Case{256, -1}, Case{-9, -1}}) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(recv_verified(c.channel), c.told);
  }
  set_verified(9, false);
  EXPECT_EQ(recv_verified(9), 0);
  EXPECT_EQ(recv_verified(255), 1);
}

}  // namespace
