// SPDX-License-Identifier: MIT
// The six mailslot operations on real inboxes of this machine.
#include "mailslot.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "deliveries.h"
#include "platform.h"
#include "testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot disturb the time limits below. The
// cast drops fractions: 1999.9 ms counts as 1999.
long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// An inbox of a unique name, closed when the test ends.
class Inbox {
 public:
  explicit Inbox(std::string name) : name_(std::move(name)), handle_(MailslotCreate(name_.c_str())) {}
  // A failed creation leaves -1 in handle_, and there is then nothing to close. The result of the
  // close is ignored, so a test may close the handle itself first.
  ~Inbox() {
    if (handle_ > 0) MailslotClose(handle_);
  }
  const char* name() const { return name_.c_str(); }
  int32_t handle() const { return handle_; }
  // Gives an empty string both when nothing waits and when the read fails; a test that must tell
  // these apart calls MailslotRead itself. The string is built from the byte count, so zero bytes
  // inside a message survive.
  std::string read(int32_t capacity = 70000) {
    std::vector<char> buffer(static_cast<std::size_t>(capacity));
    int32_t n = MailslotRead(handle_, buffer.data(), capacity);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
  }

 private:
  // Must stay declared before handle_: members are initialized in this order, and the creation of
  // the inbox reads name_.
  std::string name_;
  int32_t handle_;
};

TEST(MailslotNames, PathsOfEndpointNames) {
  std::array<char, kWritePathBufferSize> path{};
  plat::format(path, kRemotePathFormat, "ALPHA", "PelmR005");
  EXPECT_STREQ(path.data(), "\\\\ALPHA\\mailslot\\PelmR005");
  plat::format(path, kLocalPathFormat, "PelmR005");
  EXPECT_STREQ(path.data(), "\\\\.\\mailslot\\PelmR005");
}

TEST(MailslotCreate, SecondCreateOfANameFails) {
  Inbox first(kxtest::unique_name("mscreate"));
  ASSERT_GT(first.handle(), 0);
  EXPECT_EQ(MailslotCreate(first.name()), -1);
  // Frees the name while the object still lives; its destructor later tries the same handle again.
  EXPECT_EQ(MailslotClose(first.handle()), 0);
  EXPECT_EQ(MailslotClose(first.handle()), -1);  // already closed
  int32_t again = MailslotCreate(first.name());
  EXPECT_GT(again, 0) << "a closed inbox frees its name";
  MailslotClose(again);
}

// Library inboxes are this machine's own: the network service may not
// deliver into them; relay inboxes and any other name take its deliveries.
// Local writers reach both, and the mark goes with the inbox.
TEST(MailslotCreate, LibraryInboxesRefuseDeliveriesFromTheNetwork) {
  // The start of the name decides each case, so the unique part is made on its own and appended to
  // the prefix.
  const std::string suffix = kxtest::unique_name("");
  struct Case {
    std::string name;
    bool refuses;
  } cases[] = {{"PelmS" + suffix, true}, {"pelms" + suffix, true}, {"PelmR" + suffix, false},
               {"Pelm" + suffix, false}};
  const std::string_view network = "from the network";
  const std::span<const std::byte> delivered(reinterpret_cast<const std::byte*>(network.data()), network.size());
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the inboxes whose names differ only in letter case do not
    // exist side by side.
    Inbox inbox(c.name);
    ASSERT_GT(inbox.handle(), 0) << c.name;
    const bool taken = plat::mailslot_deliver(c.name, delivered, plat::monotonic_us());
    EXPECT_EQ(taken, !c.refuses) << c.name;
    // mailslot_deliver leaves its reason in the platform's last error, unlike the Mailslot
    // operations, which hand theirs back by value.
    if (!taken) {
      EXPECT_EQ(plat::last_error(), plat::kErrorAccessDenied) << c.name;
    }
    EXPECT_EQ(MailslotWriteLocal(c.name.c_str(), "abc", 0), 3) << c.name;
    // The delivery was queued before the local write, so it must come out first. After a refusal
    // the first read has to give "abc" instead, which shows that the refused message left nothing
    // in the queue.
    if (taken) {
      EXPECT_EQ(inbox.read(), network) << c.name;
    }
    EXPECT_EQ(inbox.read(), "abc") << c.name;
    EXPECT_EQ(inbox.read(), "") << c.name;
  }
  // Closed, the library inbox leaves no mark behind for a later inbox of that name.
  const int32_t plain = plat::mailslot_create(("\\\\.\\mailslot\\PelmS" + suffix).c_str());
  ASSERT_GT(plain, 0);
  // This inbox was created on the platform directly, without the local-only argument that
  // MailslotCreate derives from the name. The delivery succeeds although the name starts with the
  // library prefix: the refusal hangs on how the inbox was created, not on its name.
  EXPECT_TRUE(plat::mailslot_deliver("PelmS" + suffix, delivered, plat::monotonic_us()));
  std::array<std::byte, 64> buffer;
  int32_t count = 0;
  EXPECT_TRUE(plat::mailslot_read(plain, buffer, &count));
  EXPECT_EQ(count, static_cast<int32_t>(network.size()));
  plat::mailslot_deliveries_release(INT64_MAX, 0);
  plat::mailslot_close(plain);
}

TEST(MailslotCreate, NamesUpToTheBufferAreAcceptedLongerOnesRefused) {
  // "\\.\mailslot\" takes 13 of the 256 characters, the zero one more.
  std::string fits = kxtest::unique_name("mslong");
  // 13 + 242 + 1 = 256 fills the buffer of MailslotCreate exactly; the one character added below
  // makes 257, which is refused.
  fits.resize(242, 'n');
  Inbox inbox(fits);
  ASSERT_GT(inbox.handle(), 0);
  EXPECT_EQ(MailslotCreate((fits + "n").c_str()), -1);
  // The local write buffer holds 128: names of up to 114 characters.
  std::string local = kxtest::unique_name("mslocal");
  // fits_write_path counts a frame of 13, the host "." and the name: 13 + 1 + 114 = 128, just
  // within the limit.
  local.resize(114, 'l');
  Inbox local_inbox(local);
  ASSERT_GT(local_inbox.handle(), 0);
  EXPECT_EQ(MailslotWriteLocal(local.c_str(), "x", 1), 1);
  EXPECT_EQ(local_inbox.read(), "x");
  auto start = Clock::now();
  // Here the sum is 13 + 1 + 242 = 256, over 128. The inbox exists, so only the length check can
  // make this fail.
  EXPECT_EQ(MailslotWriteLocal(fits.c_str(), "x", 1), -1);
  EXPECT_LT(elapsed_ms(start), 1000) << "a path that does not fit is refused without open attempts";
  // A null buffer is allowed with capacity 0. A waiting message would be too large for it and give
  // a negative result, so 0 means an empty inbox.
  EXPECT_EQ(MailslotRead(inbox.handle(), nullptr, 0), 0) << "nothing was written";
}

TEST(MailslotWrite, LengthZeroWritesTheText) {
  Inbox inbox(kxtest::unique_name("mstext"));
  ASSERT_GT(inbox.handle(), 0);
  EXPECT_EQ(MailslotWriteLocal(inbox.name(), "abc", 0), 3);
  // An explicit length takes the bytes as they are, so the literal's terminating zero travels as
  // the fourth byte. The comparison below needs the string constructor with a length to keep that
  // zero.
  EXPECT_EQ(MailslotWriteLocal(inbox.name(), "abc", 4), 4);
  EXPECT_EQ(inbox.read(), "abc");
  EXPECT_EQ(inbox.read(), std::string("abc", 4));
}

TEST(MailslotWrite, PathFormsReachTheInbox) {
  Inbox inbox(kxtest::unique_name("mspath"));
  ASSERT_GT(inbox.handle(), 0);
  // The odd capitals are deliberate test input: this part of a path is matched in any letter case.
  // MailslotWrite has the whole path resolved, while MailslotWriteRemote passes host and name
  // separately.
  std::string path = std::string("\\\\.\\MailSlot\\") + inbox.name();
  EXPECT_EQ(MailslotWrite(path.c_str(), "one", 3), 3);
  // A host naming this machine is delivered locally, no service needed.
  EXPECT_EQ(MailslotWriteRemote("localhost", inbox.name(), "two", 3), 3);
  EXPECT_EQ(inbox.read(), "one");
  EXPECT_EQ(inbox.read(), "two");
}

TEST(MailslotWrite, ArgumentsRefusedAtOnce) {
  Inbox inbox(kxtest::unique_name("msargs"));
  ASSERT_GT(inbox.handle(), 0);
  // With the 8 characters of "PelmR005" the sums are 13 + 108 + 8 = 129, refused, and 13 + 107 + 8
  // = 128, which fits.
  std::string host108(108, 'h');
  std::string host107(107, 'h');
  std::string path = std::string("\\\\.\\mailslot\\") + inbox.name();
  auto start = Clock::now();
  EXPECT_EQ(MailslotWriteRemote(host108.c_str(), "PelmR005", "abc", 3), -1);
  EXPECT_EQ(MailslotWrite(path.c_str(), nullptr, 3), -1);
  EXPECT_EQ(MailslotWrite(path.c_str(), "abc", -1), -1);
  EXPECT_EQ(MailslotWrite(nullptr, "abc", 3), -1);
  EXPECT_EQ(MailslotWriteLocal(nullptr, "abc", 3), -1);
  EXPECT_EQ(MailslotWriteRemote(nullptr, inbox.name(), "abc", 3), -1);
  EXPECT_LT(elapsed_ms(start), 1000) << "refused arguments make no open attempts";
  EXPECT_EQ(MailslotRead(inbox.handle(), nullptr, 0), 0) << "nothing was written";
  // A host of 107 characters still fits the buffer (the path is then tried).
  std::array<char, kWritePathBufferSize> fits{};
  // Only the format is checked, as a write would start a lookup of that host. The result leaves
  // out the terminating zero: 2 + 107 + 10 + 8 = 127.
  EXPECT_EQ(plat::format(fits, kRemotePathFormat, host107.c_str(), "PelmR005"), kWritePathBufferSize - 1);
}

// The one slow case: 10 attempts with 200 ms of sleep after each.
TEST(MailslotWrite, MissingInboxFailsAfterAboutTwoSeconds) {
  std::string name = kxtest::unique_name("msmissing");
  auto start = Clock::now();
  EXPECT_EQ(MailslotWriteLocal(name.c_str(), "abc", 3), -1);
  long ms = elapsed_ms(start);
  // The time budget is 10 * 200 = 2000 ms, and the last sleep is cut to what is left of it. The
  // lower bound allows a little slack, the upper one much more for a busy machine.
  EXPECT_GE(ms, 1900);
  EXPECT_LT(ms, 5000);
}

// One attempt tells a busy reader from a missing one, and neither waits.
TEST(MailslotWrite, OneAttemptTellsAFullQueueFromAMissingInbox) {
  Inbox inbox(kxtest::unique_name("mstry"));
  ASSERT_GT(inbox.handle(), 0);
  auto start = Clock::now();
  EXPECT_EQ(MailslotTryWriteLocal(kxtest::unique_name("mstrymissing").c_str(), "abc", 3), -1);
  EXPECT_EQ(MailslotTryWriteLocal(nullptr, "abc", 3), -1);
  EXPECT_EQ(MailslotTryWriteLocal(inbox.name(), "abc", 0), 3);
  // Starts at 1 because "abc" is already queued. The loop ends at the first write that does not
  // return 1; the cap of 100000 ends it should the queue not fill up.
  int written = 1;
  while (MailslotTryWriteLocal(inbox.name(), "x", 1) == 1 && written < 100000) ++written;
  EXPECT_GT(written, 1000) << "the queue holds thousands, kept connection or not";
  EXPECT_EQ(MailslotTryWriteLocal(inbox.name(), "x", 1), kMailslotBusy);
  // Less than the 2000 ms that one write with retries would spend on the missing inbox alone, and
  // it covers the filling of the queue too.
  EXPECT_LT(elapsed_ms(start), 1500);
  EXPECT_EQ(inbox.read(), "abc");
  EXPECT_EQ(MailslotTryWriteLocal(inbox.name(), "y", 1), 1) << "room again after one read";
}

TEST(MailslotRead, MessagesWholeAndInOrder) {
  Inbox inbox(kxtest::unique_name("msread"));
  ASSERT_GT(inbox.handle(), 0);
  std::array<char, 128> buffer{};
  EXPECT_EQ(MailslotRead(inbox.handle(), buffer.data(), buffer.size()), 0) << "nothing waits";

  std::string m121(121, '\0');
  // The 121 bytes all differ, so a shifted or swapped byte shows. At i = 73 the value is 73 * 7 +
  // 1 = 512, which is a zero byte: a message cut there like a text would fail the comparison.
  for (std::size_t i = 0; i < m121.size(); ++i) m121[i] = static_cast<char>(i * 7 + 1);
  ASSERT_EQ(MailslotWriteLocal(inbox.name(), m121.data(), 121), 121);
  ASSERT_EQ(MailslotWriteLocal(inbox.name(), "second", 6), 6);
  ASSERT_EQ(MailslotRead(inbox.handle(), buffer.data(), buffer.size()), 121);
  EXPECT_EQ(std::memcmp(buffer.data(), m121.data(), 121), 0);
  ASSERT_EQ(MailslotRead(inbox.handle(), buffer.data(), buffer.size()), 6);
  EXPECT_EQ(std::string(buffer.data(), 6), "second");
  EXPECT_EQ(MailslotRead(inbox.handle(), buffer.data(), buffer.size()), 0);
}

TEST(MailslotRead, SmallCapacityIsNegativeAndDoesNotBlockTheInbox) {
  Inbox inbox(kxtest::unique_name("mssmall"));
  ASSERT_GT(inbox.handle(), 0);
  ASSERT_EQ(MailslotWriteLocal(inbox.name(), std::string(121, 'x').c_str(), 121), 121);
  ASSERT_EQ(MailslotWriteLocal(inbox.name(), "next", 4), 4);
  // One byte less than the first message. The failing read removes that message, so the second
  // read reaches "next" rather than failing again.
  std::array<char, 120> buffer{};
  EXPECT_EQ(MailslotRead(inbox.handle(), buffer.data(), buffer.size()), -plat::kErrorInsufficientBuffer);
  EXPECT_EQ(MailslotRead(inbox.handle(), buffer.data(), buffer.size()), 4);
  EXPECT_EQ(std::string(buffer.data(), 4), "next");
}

TEST(MailslotRead, BadHandleAndCapacity) {
  std::array<char, 8> buffer{};
  EXPECT_EQ(MailslotRead(12345, buffer.data(), buffer.size()), -plat::kErrorInvalidHandle);
  EXPECT_EQ(MailslotRead(-1, buffer.data(), buffer.size()), -plat::kErrorInvalidHandle);
  Inbox inbox(kxtest::unique_name("mscap"));
  // Capacity is checked before the handle is used and before the conversion to an unsigned size,
  // where -1 would become a huge buffer length.
  EXPECT_EQ(MailslotRead(inbox.handle(), buffer.data(), -1), -plat::kErrorInvalidParameter);
  EXPECT_EQ(MailslotClose(12345), -1);
}

// Every operation hands the platform error of its failure back by value,
// whatever the thread's last error was before, and 0 when it succeeds.
TEST(MailslotErrors, EachFailureHandsBackItsPlatformError) {
  Inbox inbox(kxtest::unique_name("mserrors"));
  ASSERT_GT(inbox.handle(), 0);
  int32_t error = -1;
  EXPECT_EQ(MailslotCreate(inbox.name(), &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorAlreadyExists);
  // The name alone has 256 characters, so the path around it cannot fit the buffer of 256.
  EXPECT_EQ(MailslotCreate(std::string(kCreatePathBufferSize, 'n').c_str(), &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorInvalidParameter);
  EXPECT_EQ(MailslotClose(12345, &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorInvalidHandle);

  // Refused before any attempt: no stale error shows through.
  plat::set_last_error(plat::kErrorBusy);
  EXPECT_EQ(MailslotWrite(nullptr, "abc", 3, &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorInvalidParameter);
  EXPECT_EQ(MailslotWriteLocal(inbox.name(), "abc", -1, &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorInvalidParameter);
  EXPECT_EQ(MailslotWriteRemote(nullptr, inbox.name(), "abc", 3, &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorInvalidParameter);
  EXPECT_EQ(MailslotWriteRemoteDetached("localhost", nullptr, nullptr, "abc", 3, &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorInvalidParameter);

  EXPECT_EQ(MailslotTryWriteLocal(kxtest::unique_name("mserrmissing").c_str(), "abc", 3, &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorFileNotFound);

  std::array<char, 16> buffer{};
  // The platform reports an empty inbox as kErrorSemTimeout; MailslotRead turns that into result 0
  // and error 0.
  EXPECT_EQ(MailslotRead(inbox.handle(), buffer.data(), buffer.size(), &error), 0);
  EXPECT_EQ(error, 0) << "nothing waiting is no failure";
  EXPECT_EQ(MailslotRead(12345, buffer.data(), buffer.size(), &error), -plat::kErrorInvalidHandle);
  EXPECT_EQ(error, plat::kErrorInvalidHandle);

  // Reset before each call that should succeed, so that a 0 found afterwards was stored by that
  // call. The same reset comes before the small read, which takes the "abc" written here with room
  // for only 2 bytes.
  error = -1;
  EXPECT_EQ(MailslotWriteLocal(inbox.name(), "abc", 0, &error), 3);
  EXPECT_EQ(error, 0);
  error = -1;
  EXPECT_EQ(MailslotRead(inbox.handle(), buffer.data(), 2, &error), -plat::kErrorInsufficientBuffer);
  EXPECT_EQ(error, plat::kErrorInsufficientBuffer);
  error = -1;
  EXPECT_EQ(MailslotClose(MailslotCreate(kxtest::unique_name("mserrclose").c_str()), &error), 0);
  EXPECT_EQ(error, 0);
}

TEST(MailslotErrors, AFullQueueAndAMissingInboxAreToldApart) {
  Inbox inbox(kxtest::unique_name("mserrfull"));
  ASSERT_GT(inbox.handle(), 0);
  int32_t error = -1;
  int written = 0;
  while (MailslotTryWriteLocal(inbox.name(), "x", 1, &error) == 1 && written < 100000) ++written;
  EXPECT_EQ(MailslotTryWriteLocal(inbox.name(), "x", 1, &error), kMailslotBusy);
  EXPECT_EQ(error, plat::kErrorBusy);

  // The write with its retries reports the last attempt's error.
  const auto start = Clock::now();
  // error still holds kErrorBusy from the full queue, so kErrorFileNotFound can only come from
  // this write. The time bound below shows that it did retry.
  EXPECT_EQ(MailslotWriteLocal(kxtest::unique_name("mserrgone").c_str(), "abc", 3, &error), kMailslotFailed);
  EXPECT_EQ(error, plat::kErrorFileNotFound);
  EXPECT_GE(elapsed_ms(start), 1500);
}

}  // namespace
