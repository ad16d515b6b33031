// SPDX-License-Identifier: MIT
// A relay program that cannot be started. This test program lives in a
// directory without kx and runs with an empty PATH, so that the start of the
// relay finds nothing; afterwards PATH leads to the build's kx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "channels.h"
#include "kxcall.h"
#include "os_kind.h"
#include "platform.h"
#include "relay_processes.h"
#include "testsupport.h"

namespace {

constexpr int kChannel = 81;
constexpr int kInterval = 20;

class RelayMissing : public testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    window_ = plat::window_create(kxtest::unique_name("kxe2e-missing-").c_str());
    ASSERT_NE(window_, 0);
  }
  void TearDown() override {
    KXEndAll();
    ::setenv("PATH", saved_path_.c_str(), 1);
    plat::window_destroy(window_);
  }
  kxtest::RelayReaper reaper_;
  std::string saved_path_;
  plat::WindowHandle window_ = 0;
};

TEST_F(RelayMissing, FailedStartUndoesTheOpeningAndALaterOneSucceeds) {
  ASSERT_EQ(plat::own_binary_directory().find(KX_RELAY_DIR), std::string_view::npos)
      << "this test must not run beside the relay program";
  ::setenv("PATH", "", 1);
  EXPECT_EQ(KXInit(kChannel, window_, kInterval), -1);
  EXPECT_EQ(kxlib::Channel(kChannel).window, 0);
  EXPECT_EQ(kxlib::Channel(kChannel).inbox, 0);
  EXPECT_EQ(kxlib::OsKind(), 0);
  // The library inbox was closed again: anyone may create it now.
  const int32_t inbox = plat::mailslot_create("\\\\.\\mailslot\\PelmS081");
  EXPECT_GT(inbox, 0);
  plat::mailslot_close(inbox);
  EXPECT_TRUE(kxtest::ChildProcesses().empty());

  ::setenv("PATH", KX_RELAY_DIR, 1);
  ASSERT_EQ(KXInit(kChannel, window_, kInterval), 0);
  EXPECT_NE(kxlib::OsKind(), 0);
  const pid_t relay = kxtest::WaitForRelay(kChannel);
  ASSERT_GT(relay, 0);
  EXPECT_EQ(KXEnd(kChannel), 0);
  EXPECT_EQ(kxtest::wait_pid_exit(relay, kxtest::patient_ms(5000)), 0);
}

}  // namespace
