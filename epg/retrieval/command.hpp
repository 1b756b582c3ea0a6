// Runs an external program directly (no shell) and captures its standard output.
#pragma once

#include <string>
#include <vector>

#include "epg/core/host.hpp"

namespace epg::retrieval {

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null, standard error
// inherited and standard output captured, and waits for it. Returns the captured output.
// Throws OsError when the program cannot be started (ENOENT when it is missing) and
// CommandError when it exits with a non-zero status or is killed by a signal.
// host.check_interrupt() is called once the program has finished.
std::string run_command(const std::vector<std::string>& argv, Host& host);

}  // namespace epg::retrieval
