// SPDX-License-Identifier: MIT
// Why a send failed, as far as the client can tell: the library only reports
// that it did.
#include "commands.h"
#include "endpoint_names.h"
#include "kxwin.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstring>

namespace kxcall {

int send_failed(const Arguments& options) {
  if (options.host && std::strcmp(options.host, "*") == 0) {
    std::fprintf(stderr, "kxcall: cannot send to channel %d of the LAN segment: the broadcast could not be sent\n",
                 options.channel);
    return kExitSendFailed;
  }
  if (options.host && !names_this_machine(options.host)) {
    // A write to another machine is handed over without an answer: it fails
    // only when the name does not resolve (in the library's bounded lookup;
    // looking it up again here could take as long as the resolver likes) or
    // the datagram cannot leave.
    in_addr address{};
    if (inet_pton(AF_INET, options.host, &address) != 1) {
      std::fprintf(stderr,
                   "kxcall: cannot send to %s: the host name does not resolve (or no name "
                   "server answered in time)\n",
                   options.host);
    } else {
      std::fprintf(stderr, "kxcall: cannot send to channel %d on %s: the datagram could not be sent\n",
                   options.channel, options.host);
    }
    return kExitSendFailed;
  }
  // Every open channel has a relay whose window bears this title.
  if (KXWinFind(kx::RelayWindowTitle(options.channel).c_str()) == 0) {
    std::fprintf(stderr,
                 "kxcall: cannot send to channel %d: no relay serves it on this machine "
                 "(no application has it open)\n",
                 options.channel);
  } else {
    std::fprintf(stderr, "kxcall: cannot send to channel %d: its inbox did not take the message (full)\n",
                 options.channel);
  }
  return kExitSendFailed;
}

}  // namespace kxcall
