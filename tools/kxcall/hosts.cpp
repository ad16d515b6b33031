// SPDX-License-Identifier: MIT
// kxcall hosts: the machines whose mailslot service answers a probe, one
// line each.
#include "commands.h"
#include "platform.h"
#include "terminal.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kxcall {

int hosts(int timeout_seconds) {
  std::vector<plat::MailslotPeer> peers;
  int32_t error = 0;
  int32_t count = plat::mailslot_probe(&peers, timeout_seconds * 1000, &error);
  if (count < 0) {
    std::fprintf(stderr, "kxcall: no probe could be sent: %s\n",
                 error == plat::kErrorBadNetPath ? "no network interface is up" : "the network refused it");
    return kExitSendFailed;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::array<char, 16> address{};
    plat::ipv4_text(peers[static_cast<std::size_t>(i)].address, address);
    const auto& peer = peers[static_cast<std::size_t>(i)];
    print_escaped(peer.host_name, std::strlen(peer.host_name));
    std::printf(" %s ", address.data());
    print_escaped(peer.version, std::strlen(peer.version));
    std::fputc('\n', stdout);
  }
  return kExitOk;  // main reports a failed write
}

}  // namespace kxcall
