// Runs an external program directly (no shell) and captures its standard output.
#pragma once

#include <string>
#include <vector>

#include "epg/core/host.hpp"

namespace epg::retrieval {

struct CommandOptions {
  // The directory the program starts in, as an open descriptor; -1 keeps ours.
  int cwd_fd = -1;
};

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null and standard output
// and error captured, and waits for it. Returns the captured standard output; standard error only
// serves the failure message.
// host.check_interrupt() is called about every 100 ms while the program runs and once after it
// has finished. When it throws (or anything else goes wrong while waiting), the program is sent
// SIGTERM, then SIGKILL after a short grace, and reaped before the exception leaves.
// Throws OsError when the program cannot be started (ENOENT when it is missing) and
// CommandError when it exits with a non-zero status or is killed by a signal; the message then
// ends with the first non-empty line the program wrote to standard error, if any.
std::string run_command(const std::vector<std::string>& argv, Host& host,
                        const CommandOptions& options = {});

}  // namespace epg::retrieval
