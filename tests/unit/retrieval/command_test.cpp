// run_command against real programs: output capture, exit statuses, signals, a missing program.
#include "epg/retrieval/command.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

using namespace std::string_literals;
using test_support::RecordingHost;
using ::testing::AllOf;
using ::testing::ResultOf;
using ::testing::StartsWith;
using ::testing::Throws;
using ::testing::ThrowsMessage;

struct OutputCase {
  const char* name;
  std::vector<std::string> argv;
  std::string output;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.argv) << " -> " << c.output.size() << " bytes";
}

class RunCommandOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(RunCommandOutputTest, ReturnsExactlyWhatTheProgramWroteToStdout) {
  RecordingHost host;
  EXPECT_EQ(run_command(GetParam().argv, host), GetParam().output);
  EXPECT_GE(host.interrupt_checks, 2);  // while it ran, and once it had finished
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RunCommandOutputTest,
    ::testing::Values(
        // Bytes as they are (a NUL too), and nothing of stderr.
        OutputCase{"StdoutBytesAndNotStderr",
                   {"sh", "-c", "printf 'a\\000b\\n'; echo noise >&2"},
                   "a\0b\n"s},
        OutputCase{
            "ArgumentsWithoutAShell", {"printf", "%s|", "a b", "$HOME", "*"}, "a b|$HOME|*|"},
        // More than a pipe buffer: the output must be drained while the program runs.
        OutputCase{"LargerThanAPipeBuffer",
                   {"head", "-c", "1000000", "/dev/zero"},
                   std::string(1000000, '\0')},
        // With an inherited terminal or pipe, cat would wait for input instead of ending at once.
        OutputCase{"StdinIsEmpty", {"cat"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommandTest, StartsInTheDirectoryGiven) {
  test_support::TempDir tmp;
  const FileDescriptor dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  RecordingHost host;
  EXPECT_EQ(run_command({"pwd", "-P"}, host, {dir.get()}), tmp.path().string() + "\n");
}

struct InterruptCase {
  const char* name;
  const char* script;  // writes its pid to the file named by $1, then runs for 30 s
};

class RunCommandInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(RunCommandInterruptTest, InterruptStopsTheProgramPromptly) {
  test_support::TempDir tmp;
  RecordingHost host;
  host.abort_after = 3;  // about 300 ms in
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_command({"sh", "-c", GetParam().script, "sh", tmp / "pid"}, host), HostAbort);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(3));
  const pid_t pid = std::stoi(test_support::read_file(tmp / "pid"));
  // Reaped, not merely signalled: no such process is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RunCommandInterruptTest,
    ::testing::Values(InterruptCase{"EndsOnSigterm", "echo $$ > \"$1\"; exec sleep 30"},
                      // Ignores SIGTERM: SIGKILL after the grace.
                      InterruptCase{"IgnoresSigterm",
                                    "trap '' TERM; echo $$ > \"$1\"; end=$(($(date +%s) + 30)); "
                                    "while [ $(date +%s) -lt $end ]; do :; done"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::vector<std::string> argv;
  int status;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.message; }

class RunCommandFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunCommandFailureTest, ThrowsCommandErrorWithStatusAndMessage) {
  const FailureCase& c = GetParam();
  RecordingHost host;
  // The quoted command of "Command '<command>' returned ..." or "... ' died ...".
  const std::size_t end = std::min(c.message.find("' returned "), c.message.find("' died "));
  const std::string command = c.message.substr(9, end - 9);
  EXPECT_THAT(
      [&] { run_command(c.argv, host); },
      Throws<CommandError>(AllOf(
          ResultOf(
              "status", [](const CommandError& e) { return e.status(); }, c.status),
          ResultOf(
              "command", [](const CommandError& e) { return e.command(); }, command),
          ResultOf(
              "what", [](const CommandError& e) { return std::string(e.what()); }, c.message))));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RunCommandFailureTest,
    ::testing::Values(
        FailureCase{"ExitStatus3",
                    {"sh", "-c", "exit 3"},
                    3,
                    "Command 'sh -c exit 3' returned non-zero exit status 3."},
        FailureCase{
            "ExitStatus1", {"false"}, 1, "Command 'false' returned non-zero exit status 1."},
        // The message ends with the first non-empty line the program wrote to stderr, as it was.
        FailureCase{"FirstStderrLine",
                    {"sh", "-c", "echo >&2; echo ' first reason ' >&2; echo second >&2; exit 3"},
                    3,
                    "Command 'sh -c echo >&2; echo ' first reason ' >&2; echo second >&2; exit 3' "
                    "returned non-zero exit status 3:  first reason"},
        FailureCase{"KilledBySigterm",
                    {"sh", "-c", "kill -TERM $$"},
                    -15,
                    "Command 'sh -c kill -TERM $$' died with signal 15."},
        FailureCase{"KilledBySigkill",
                    {"sh", "-c", "kill -KILL $$"},
                    -9,
                    "Command 'sh -c kill -KILL $$' died with signal 9."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunCommandTest, MissingProgramIsOsErrorWithEnoent) {
  RecordingHost host;
  const auto run = [&] { run_command({"epg-no-such-program", "x"}, host); };
  EXPECT_THAT(
      run, Throws<OsError>(
               AllOf(ResultOf(
                         "errno", [](const OsError& e) { return e.code().value(); }, ENOENT),
                     ResultOf(
                         "path", [](const OsError& e) { return e.path(); }, "epg-no-such-program"),
                     ResultOf(
                         "reason", [](const OsError& e) { return e.reason(); },
                         "No such file or directory"))));
  // std::system_error may append the reason once more, so only the start is fixed here.
  EXPECT_THAT(run, ThrowsMessage<OsError>(
                       StartsWith("cannot run epg-no-such-program: No such file or directory")));
}

TEST(RunCommandTest, InterruptAfterTheChildEndedWinsOverItsStatus) {
  // Ctrl-C reaches the child too: the interrupt, not the child's failure, must be reported.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"true"}, std::vector<std::string>{"false"}}) {
    RecordingHost host;
    host.abort_after = 0;
    EXPECT_THROW(run_command(argv, host), HostAbort) << argv[0];
  }
}

}  // namespace
}  // namespace epg::retrieval
