// run_command against real programs: output capture, exit statuses, signals, a missing program.
#include "epg/retrieval/command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/core/file_descriptor.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

using namespace std::string_literals;
using test_support::case_name;
using test_support::IsOsError;
using test_support::open_descriptors;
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
    case_name);

TEST(RunCommandTest, StartsInTheDirectoryGiven) {
  test_support::TempDir tmp;
  const Directory dir = Directory::open(tmp.path());
  RecordingHost host;
  EXPECT_EQ(run_command({"pwd", "-P"}, host, {dir.ref(), {}}), tmp.path().string() + "\n");
}

// True once pid has ended: gone, or a zombie waiting for whoever it was handed to (a process the
// program started is reaped by init, not by us). Waits up to two seconds for it.
bool ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct InterruptCase {
  const char* name;
  const char* script;  // writes the pid that must end to the file named by $1, runs for 30 s
};

class RunCommandInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(RunCommandInterruptTest, InterruptStopsTheProgramPromptly) {
  test_support::TempDir tmp;
  RecordingHost host;
  host.abort_after = 3;  // about 300 ms in
  const std::vector<std::string> open_before = open_descriptors();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_command({"sh", "-c", GetParam().script, "sh", tmp / "pid"}, host), HostAbort);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(open_descriptors(), open_before);
  const pid_t pid = std::stoi(test_support::read_file(tmp / "pid"));
  if (std::string(GetParam().name).find("Child") == std::string::npos) {
    // Reaped, not merely signalled: no such process is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  } else {
    EXPECT_TRUE(ended(pid));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RunCommandInterruptTest,
    ::testing::Values(InterruptCase{"EndsOnSigterm", "echo $$ > \"$1\"; exec sleep 30"},
                      // Ignores SIGTERM: SIGKILL after the grace.
                      InterruptCase{"IgnoresSigterm",
                                    "trap '' TERM; echo $$ > \"$1\"; end=$(($(date +%s) + 30)); "
                                    "while [ $(date +%s) -lt $end ]; do :; done"},
                      // What the program started is ended with it (as tar's gzip must be),
                      // also when it ignores SIGTERM.
                      InterruptCase{"ItsChild", "sleep 30 & echo $! > \"$1\"; wait"},
                      InterruptCase{"ItsChildIgnoringSigterm",
                                    "(trap '' TERM; exec sleep 30) & echo $! > \"$1\"; wait"}),
    case_name);

// The facts a failed program leaves in its CommandError: how it ended and its reason.
auto IsCommandError(const std::vector<std::string>& argv, int status, const std::string& reason) {
  return AllOf(ResultOf(
                   "argv", [](const CommandError& e) { return e.argv(); }, argv),
               ResultOf(
                   "status", [](const CommandError& e) { return e.status(); }, status),
               ResultOf(
                   "reason", [](const CommandError& e) { return e.reason(); }, reason));
}

struct FailureCase {
  const char* name;
  std::vector<std::string> argv;
  int status;
  std::string reason;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.argv) << " -> " << c.status;
}

class RunCommandFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RunCommandFailureTest, ThrowsCommandErrorWithStatusAndReason) {
  const FailureCase& c = GetParam();
  RecordingHost host;
  const std::vector<std::string> open_before = open_descriptors();
  EXPECT_THAT([&] { run_command(c.argv, host); },
              Throws<CommandError>(IsCommandError(c.argv, c.status, c.reason)));
  EXPECT_EQ(open_descriptors(), open_before);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RunCommandFailureTest,
    ::testing::Values(FailureCase{"ExitStatus3", {"sh", "-c", "exit 3"}, 3, ""},
                      FailureCase{"ExitStatus1", {"false"}, 1, ""},
                      // The first non-empty line the program wrote to stderr, as it was.
                      FailureCase{"FirstStderrLine",
                                  {"sh", "-c",
                                   "echo >&2; echo ' first reason ' >&2; echo second >&2; exit 3"},
                                  3,
                                  " first reason"},
                      FailureCase{"KilledBySigterm", {"sh", "-c", "kill -TERM $$"}, -15, ""},
                      FailureCase{"KilledBySigkill", {"sh", "-c", "kill -KILL $$"}, -9, ""}),
    case_name);

TEST(RunCommandTest, WhatNamesTheCommandHowItEndedAndTheReason) {
  RecordingHost host;
  EXPECT_THAT(
      [&] {
        run_command({"sh", "-c", "echo why >&2; exit 2"}, host);
      },
      ThrowsMessage<CommandError>("sh -c echo why >&2; exit 2 exited with status 2: why"));
  EXPECT_THAT(
      [&] {
        run_command({"sh", "-c", "kill -KILL $$"}, host);
      },
      ThrowsMessage<CommandError>("sh -c kill -KILL $$ was killed by signal 9"));
}

TEST(RunCommandTest, MissingProgramIsOsErrorWithEnoent) {
  RecordingHost host;
  const std::vector<std::string> open_before = open_descriptors();
  const auto run = [&] { run_command({"epg-no-such-program", "x"}, host); };
  // std::system_error may append the reason once more, so only the start of what() is fixed here.
  EXPECT_THAT(run, Throws<OsError>(IsOsError(
                       ENOENT, "epg-no-such-program",
                       StartsWith("cannot run epg-no-such-program: No such file or directory"))));
  EXPECT_EQ(open_descriptors(), open_before);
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

TEST(RunCommandTest, RunsInASessionOfItsOwnWithoutATerminal) {
  // The fields after "(cat)": state, ppid, process group, session, controlling terminal.
  RecordingHost host;
  const std::string stat = run_command({"cat", "/proc/self/stat"}, host);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  int terminal = -1;
  fields >> state >> parent >> group >> session >> terminal;
  const pid_t pid = std::stoi(stat);
  EXPECT_EQ(parent, ::getpid());
  EXPECT_EQ(group, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(terminal, 0);
}

TEST(RunCommandTest, TheProgramHoldsNoOtherEndOfItsPipes) {
  // Its standard output and error are its only ends of the two pipes: an end it inherited on
  // top would keep the other side from ever seeing end of file. Each line: "<fd> <target>".
  RecordingHost host;
  const std::string listing = run_command(
      {"find", "/proc/self/fd/", "-mindepth", "1", "-maxdepth", "1", "-printf", "%f %l\n"}, host);
  std::istringstream lines(listing);
  std::map<int, std::string> targets;
  int fd = -1;
  std::string target;
  while (lines >> fd >> target) targets[fd] = target;
  ASSERT_THAT(targets[1], StartsWith("pipe:")) << listing;
  ASSERT_THAT(targets[2], StartsWith("pipe:")) << listing;
  for (const auto& [number, link] : targets) {
    if (number == 1 || number == 2) continue;
    EXPECT_NE(link, targets[1]) << "descriptor " << number << " is the output pipe\n" << listing;
    EXPECT_NE(link, targets[2]) << "descriptor " << number << " is the error pipe\n" << listing;
  }
}

TEST(RunCommandTest, WhatTheProgramLeftRunningIsEndedWithIt) {
  // A process left behind holds the pipes: the result must not wait for it, and it must not
  // outlive the program, after a success or a failure alike.
  for (const int status : {0, 3}) {
    test_support::TempDir tmp;
    RecordingHost host;
    const std::string script = "sleep 30 & echo $! > \"$1\"; exit " + std::to_string(status);
    const auto started = std::chrono::steady_clock::now();
    if (status == 0) {
      EXPECT_EQ(run_command({"sh", "-c", script, "sh", tmp / "pid"}, host), "");
    } else {
      EXPECT_THROW(run_command({"sh", "-c", script, "sh", tmp / "pid"}, host), CommandError);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << status;
    EXPECT_TRUE(ended(std::stoi(test_support::read_file(tmp / "pid")))) << status;
  }
}

struct ReasonCase {
  const char* name;
  std::string stderr_bytes;
  std::string reason;
};

void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class RunCommandReasonTest : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(RunCommandReasonTest, IsTheFirstNonBlankLineCutOnACharacterBoundary) {
  test_support::TempDir tmp;
  test_support::write_file(tmp / "stderr", GetParam().stderr_bytes);
  RecordingHost host;
  const std::vector<std::string> argv = {"sh", "-c", "cat \"$1\" >&2; exit 1", "sh",
                                         tmp / "stderr"};
  EXPECT_THAT([&] { run_command(argv, host); },
              Throws<CommandError>(IsCommandError(argv, 1, GetParam().reason)));
}

const std::string kE = "\xc3\xa9";              // é, two bytes
const std::string kEmoji = "\xf0\x9f\x98\x80";  // four bytes

std::string times(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RunCommandReasonTest,
    ::testing::Values(
        ReasonCase{"Empty", "", ""}, ReasonCase{"OnlyBlankLines", "\n  \t\n\r\n", ""},
        ReasonCase{"AfterBlankLines", "\n \t \nxz: broken\r\nsecond\n", "xz: broken"},
        ReasonCase{"ExactlyTheLimit", times("a", 300) + "\nnext", times("a", 300)},
        // A prompt repeated without a line break, as bsdtar writes it with no terminal.
        ReasonCase{"RepeatedPrompt", times("Enter passphrase:", 200),
                   times("Enter passphrase:", 17) + "Enter passp"},
        ReasonCase{"TwoByteCharacters", times(kE, 400), times(kE, 300)},
        // Byte 300 is inside the emoji: the cut comes after it, not in it.
        ReasonCase{"FourByteCharacterAtTheCut", times("a", 299) + kEmoji + "tail",
                   times("a", 299) + kEmoji},
        // Bytes that are no character stay as they are, one each.
        ReasonCase{"InvalidBytesKept", "bad \xff\xfe\xc3 name\n", "bad \xff\xfe\xc3 name"},
        ReasonCase{"InvalidBytesAtTheCut", times("\xff", 299) + "\xe2\x82\xac" + "x",
                   times("\xff", 299) + "\xe2\x82\xac"},
        // A lead byte whose sequence is broken counts alone: the cut may fall after it.
        ReasonCase{"BrokenSequenceAtTheCut", times("a", 299) + "\xe2\x82" + "xyz",
                   times("a", 299) + "\xe2"}),
    case_name);

TEST(RunCommandTest, AFailureNoteGoesBeforeTheProgramsOwnLine) {
  RecordingHost host;
  int calls = 0;
  CommandOptions options;
  std::vector<std::string> seen;
  options.failure_note = [&calls, &seen](std::string_view errors) {
    ++calls;
    seen.emplace_back(errors);
    return std::string("the disk is full");
  };
  EXPECT_EQ(run_command({"true"}, host, options), "");
  EXPECT_EQ(calls, 0);
  EXPECT_THAT([&] { run_command({"false"}, host, options); },
              Throws<CommandError>(IsCommandError({"false"}, 1, "the disk is full")));
  const std::vector<std::string> why = {"sh", "-c", "echo why >&2; exit 2"};
  EXPECT_THAT([&] { run_command(why, host, options); },
              Throws<CommandError>(IsCommandError(why, 2, "the disk is full: why")));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "why\n"}));  // all of standard error
  options.failure_note = [](std::string_view) { return std::string(); };
  EXPECT_THAT([&] { run_command({"false"}, host, options); },
              Throws<CommandError>(IsCommandError({"false"}, 1, "")));
}

}  // namespace
}  // namespace epg::retrieval
