// run_command against real programs: output capture, exit statuses, signals, a missing program.
#include "epg/retrieval/command.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "epg/core/errors.hpp"
#include "test_support.hpp"

namespace epg::retrieval {
namespace {

using namespace std::string_literals;
using testing::RecordingHost;

TEST(RunCommandTest, CapturesStdoutBytesButNotStderr) {
  RecordingHost host;
  const std::string output =
      run_command({"sh", "-c", "printf 'a\\000b\\n'; echo noise >&2"}, host);
  EXPECT_EQ(output, "a\0b\n"s);
  EXPECT_EQ(host.interrupt_checks, 1);
}

TEST(RunCommandTest, PassesArgumentsWithoutAShell) {
  RecordingHost host;
  EXPECT_EQ(run_command({"printf", "%s|", "a b", "$HOME", "*"}, host), "a b|$HOME|*|");
}

TEST(RunCommandTest, ReadsOutputLargerThanAPipeBuffer) {
  RecordingHost host;
  EXPECT_EQ(run_command({"head", "-c", "1000000", "/dev/zero"}, host).size(), 1000000u);
}

TEST(RunCommandTest, StdinIsEmpty) {
  // With an inherited terminal or pipe, cat would wait for input instead of ending at once.
  RecordingHost host;
  EXPECT_EQ(run_command({"cat"}, host), "");
}

struct FailureCase {
  const char* name;
  std::vector<std::string> argv;
  int status;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.message; }

class RunCommandFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunCommandFailureTest, ThrowsCommandError) {
  RecordingHost host;
  try {
    run_command(GetParam().argv, host);
    FAIL() << "no CommandError";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.status(), GetParam().status);
    EXPECT_STREQ(e.what(), GetParam().message.c_str());
    EXPECT_EQ(e.command(), GetParam().message.substr(9, GetParam().message.find("' ") - 9));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RunCommandFailureTest,
    ::testing::Values(
        FailureCase{"ExitStatus3", {"sh", "-c", "exit 3"}, 3,
                    "Command 'sh -c exit 3' returned non-zero exit status 3."},
        FailureCase{"ExitStatus1", {"false"}, 1,
                    "Command 'false' returned non-zero exit status 1."},
        FailureCase{"KilledBySigterm", {"sh", "-c", "kill -TERM $$"}, -15,
                    "Command 'sh -c kill -TERM $$' died with signal 15."},
        FailureCase{"KilledBySigkill", {"sh", "-c", "kill -KILL $$"}, -9,
                    "Command 'sh -c kill -KILL $$' died with signal 9."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommandTest, MissingProgramIsOsErrorWithEnoent) {
  RecordingHost host;
  try {
    run_command({"epg-no-such-program", "x"}, host);
    FAIL() << "no OsError";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.path(), "epg-no-such-program");
    EXPECT_EQ(e.reason(), "No such file or directory");
    // std::system_error may append the reason once more, so only the start is fixed here.
    const std::string start = "cannot run epg-no-such-program: No such file or directory";
    EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
  }
}

TEST(RunCommandTest, InterruptAfterTheChildEndedWinsOverItsStatus) {
  // Ctrl-C reaches the child too: the interrupt, not the child's failure, must be reported.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{"true"},
                                               std::vector<std::string>{"false"}}) {
    RecordingHost host;
    host.abort_after = 0;
    EXPECT_THROW(run_command(argv, host), HostAbort) << argv[0];
  }
}

}  // namespace
}  // namespace epg::retrieval
