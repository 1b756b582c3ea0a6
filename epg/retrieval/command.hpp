// Runs an external program directly (no shell) and captures its standard output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epg/core/directory.hpp"
#include "epg/core/host.hpp"

namespace epg::retrieval {

struct CommandOptions {
  // The directory the program starts in; none keeps ours.
  std::optional<DirectoryRef> cwd;
  // Called once when the program has failed (a non-zero status or a signal), with what it wrote
  // to standard error; a non-empty text goes into the reason before the program's own line
  // (what the caller knows about why).
  std::function<std::string(std::string_view errors)> failure_note;
};

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null and standard output
// and error captured, and waits for it. Returns the captured standard output; standard error only
// serves the failure message.
// The program runs detached: in a session and process group of its own, without a controlling
// terminal (nothing it runs can prompt on the user's terminal or get its Ctrl-C). Once it has
// ended, whatever it left running in its group is killed, and the pipes are read only briefly.
// host.check_interrupt() is called about every 100 ms while the program runs and once after it
// has finished. When it throws (or anything else goes wrong while waiting), the whole group is
// sent SIGTERM, then SIGKILL after a short grace, and the program is reaped before the exception
// leaves.
// Throws OsError when the program cannot be started (ENOENT when it is missing) and
// CommandError when it exits with a non-zero status or is killed by a signal; its reason is the
// failure note, then the first non-blank line the program wrote to standard error, if any, cut
// after 300 characters (never inside a UTF-8 character; the bytes are kept as they are).
std::string run_command(const std::vector<std::string>& argv, Host& host,
                        const CommandOptions& options = {});

}  // namespace epg::retrieval
