// SPDX-License-Identifier: MIT
// A program run to its end as a user's shell runs it: given standard input,
// standard output to a pipe or a file (/dev/full, say), standard error
// collected apart.
#ifndef KX_TESTSUPPORT_PROGRAM_RUN_H
#define KX_TESTSUPPORT_PROGRAM_RUN_H

#include <optional>
#include <string>
#include <vector>

namespace kxtest {

inline constexpr int kClosedInput = -1;

struct RunSetup {
  std::string input;                // standard input; empty: at its end at once
  // Standard input from this descriptor instead of `input` (the program gets
  // a copy of it); kClosedInput: the program starts with it closed.
  std::optional<int> input_descriptor;
  std::string output_path;          // empty: standard output is collected
  std::vector<std::string> env;     // "NAME=value" added to the environment
  std::vector<std::string> unset_env;  // names removed from it
  int timeout_ms = 20000;           // then the program is killed
};

struct RunResult {
  std::optional<int> exit_code;  // or 128 + signal; nullopt when it was killed for time
  std::string output;            // standard output (unless sent to output_path)
  std::string error;             // standard error
};

RunResult run_program(const std::vector<std::string>& argv, const RunSetup& setup = {});

}  // namespace kxtest

#endif
