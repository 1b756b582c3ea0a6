// run_command against real programs: output capture, exit statuses, signals, a missing program.
#include "epg/retrieval/command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "test_support.hpp"

namespace epg::retrieval {
namespace {

using namespace std::string_literals;
using testing::RecordingHost;

TEST(RunCommandTest, ReturnsStdoutBytesAndNotStderr) {
  RecordingHost host;
  const std::string output =
      run_command({"sh", "-c", "printf 'a\\000b\\n'; echo noise >&2"}, host);
  EXPECT_EQ(output, "a\0b\n"s);
  EXPECT_GE(host.interrupt_checks, 2);  // while it ran, and once it had finished
}

TEST(RunCommandTest, StartsInTheDirectoryGiven) {
  testing::TempDir tmp;
  const FileDescriptor dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RecordingHost host;
  EXPECT_EQ(run_command({"pwd", "-P"}, host, {dir.get()}), tmp.path().string() + "\n");
}

TEST(RunCommandTest, FailureEndsWithTheFirstLineTheProgramWroteToStderr) {
  RecordingHost host;
  try {
    run_command({"sh", "-c", "echo >&2; echo ' first reason ' >&2; echo second >&2; exit 3"},
                host);
    FAIL() << "no CommandError";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.status(), 3);
    EXPECT_STREQ(e.what(),
                 "Command 'sh -c echo >&2; echo ' first reason ' >&2; echo second >&2; exit 3' "
                 "returned non-zero exit status 3:  first reason");
  }
}

struct InterruptCase {
  const char* name;
  const char* script;  // writes its pid to the file named by $1, then runs for 30 s
};

class RunCommandInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(RunCommandInterruptTest, InterruptStopsTheProgramPromptly) {
  testing::TempDir tmp;
  RecordingHost host;
  host.abort_after = 3;  // about 300 ms in
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_command({"sh", "-c", GetParam().script, "sh", tmp / "pid"}, host), HostAbort);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(3));
  const pid_t pid = std::stoi(testing::read_file(tmp / "pid"));
  // Reaped, not merely signalled: no such process is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RunCommandInterruptTest,
    ::testing::Values(
        InterruptCase{"EndsOnSigterm", "echo $$ > \"$1\"; exec sleep 30"},
        // Ignores SIGTERM: SIGKILL after the grace.
        InterruptCase{"IgnoresSigterm",
                      "trap '' TERM; echo $$ > \"$1\"; end=$(($(date +%s) + 30)); "
                      "while [ $(date +%s) -lt $end ]; do :; done"}),
    [](const auto& info) { return std::string(info.param.name); });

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
