// SPDX-License-Identifier: MIT
// The command line of kxmailslotd: what it asks for and its usage text.
#ifndef MAILSLOTD_OPTIONS_H
#define MAILSLOTD_OPTIONS_H

#include <cstdint>
#include <netinet/in.h>

namespace mailslotd {

// A burst of datagrams from many machines at once must fit while the
// service delivers: 1600 small datagrams take about 2 MiB of the kernel's
// accounting.
inline constexpr int kDefaultReceiveBuffer = 4 * 1024 * 1024;

// Answers to machines whose link address is not known yet wait in the send
// buffer, about 832 bytes each: 1 MiB (2 MiB as the kernel counts it) holds
// the answers to a segment of 2000 machines asking at once.
inline constexpr int kDefaultSendBuffer = 1024 * 1024;

struct Options {
  enum class Action { serve, help, version };
  Action action = Action::serve;
  uint16_t port = 0;  // the port of the environment, else the default
  in_addr_t bind_address = htonl(INADDR_ANY);
  int receive_buffer = kDefaultReceiveBuffer;  // bytes; 0: the system's default
  int send_buffer = kDefaultSendBuffer;        // bytes; 0: the system's default
  const char* lan_key = nullptr;       // --lan-key FILE: a keyed LAN
  bool lan_key_optional = false;       // --lan-key-optional FILE: unkeyed when missing or empty
  bool transition = false;             // --transition: untagged datagrams taken too, unverified
  const char* submit_socket = nullptr;  // --submit-socket PATH
};

// Parses the command line (getopt_long: "--port=N" and "--port N", long
// options abbreviated while unambiguous) into *out. On refused arguments it
// prints why on standard error, naming the word it refused, and returns false.
bool parse_options(int argc, char** argv, Options* out);

// Writes --help to standard output.
void print_usage();

}  // namespace mailslotd

#endif
