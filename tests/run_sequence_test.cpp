// The real binary's run sequence: where the log goes, what a short run logs, the two failures
// that come before the log is open.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::LinkBinary;
using testing_support::LogLines;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunSpec;
using testing_support::TempDir;
using testing_support::VersionLine;

// The entire log expected of a run given fewer than eight arguments. Comparing against all three
// lines means that an extra line, such as one about parameters or a connection, fails the test
// too.
std::vector<std::string> TooFewLines() {
  return {VersionLine(), "ERR: Too few parameters", "INF: Program is stopped."};
}

// Runs the binary as `argv0` from `cwd`, with PWD set to `pwd` (unset when empty).
testing_support::RunResult RunAs(const std::string& argv0, const std::string& cwd,
                                 const std::string& pwd, std::vector<std::string> args = {}) {
  RunSpec run;
  // The program started and the name it is told are set apart: most tests pass an argv[0] where no
  // file exists, since only the log's place depends on it.
  run.exec = testing_support::BinaryPath();
  run.argv.push_back(argv0);
  for (auto& a : args) run.argv.push_back(std::move(a));
  run.cwd = cwd;
  // As the empty string stands for unset here, this helper cannot run the program with PWD set but
  // empty.
  run.env["PWD"] = pwd.empty() ? std::nullopt : std::optional<std::string>(pwd);
  return RunProgram(run);
}

TEST(LogPlace, IsTheDirectoryOfTheInvocationPath) {
  TempDir tmp;
  fs::create_directories(tmp / "home/u/bin");
  fs::create_directories(tmp / "data/w");
  fs::create_directories(tmp / "data/bin");
  fs::create_directories(tmp / "home/bin");
  fs::create_directories(tmp / "other");
  // Through this link ".." has two meanings. From home/link, "../bin" is home/bin when the path in
  // PWD is followed as text, but data/bin when the real directory data/w is used. Both bin
  // directories exist, so the place of the log tells which was taken.
  fs::create_directory_symlink(tmp / "data/w", tmp / "home/link");
  // Longer than the first buffer a working-directory query is given.
  std::string deep = tmp.path();
  while (deep.size() < 300) deep += "/0123456789";
  // Each turn of the loop adds 11 characters, so a shorter temporary path ends up 300 to 310 long.
  // This call creates the whole chain, which must exist before a run can start in it.
  fs::create_directories(deep + "/bin");
  // The path with "./x/../" must be cleaned as text: x is never created, so opening the log
  // through the uncleaned path would fail.
  const struct {
    const char* name;
    std::string argv0;
    std::string cwd;
    std::string pwd;
    std::string log;
  } cases[] = {
      {"relative path", "bin/tool", tmp / "home/u", tmp / "home/u", tmp / "home/u/bin"},
      {"relative path, PWD unset", "bin/tool", tmp / "home/u", "", tmp / "home/u/bin"},
      {"absolute path, working directory ignored", tmp / "home/u/bin/tool", tmp / "data/w",
       tmp / "data/w", tmp / "home/u/bin"},
      {"absolute path needing cleaning", tmp / "home/u/./x/../bin//tool", tmp / "data/w", "",
       tmp / "home/u/bin"},
      {"PWD through a symbolic link is kept", "../bin/tool", tmp / "home/link", tmp / "home/link",
       tmp / "home/bin"},
      {"PWD naming another directory is ignored", "../bin/tool", tmp / "data/w", tmp / "other",
       tmp / "data/bin"},
      {"relative PWD is ignored", "../bin/tool", tmp / "home/link", "home/link", tmp / "data/bin"},
      {"bare name without a slash", "tool", tmp / "data/w", tmp / "data/w", tmp / "data/w"},
      {"deep working directory, PWD unset", "bin/tool", deep, "", deep + "/bin"},
  };
  for (const auto& c : cases) {
    const auto r = RunAs(c.argv0, c.cwd, c.pwd);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    const std::string log = c.log + "/Ostrelle.log";
    EXPECT_LINES(LogLines(ReadFile(log)), TooFewLines()) << c.name << ": " << log;
    // Four cases share home/u/bin and two share data/bin. The log is appended to, so one left
    // behind would add its lines to the next case's, and would also trip the sweep below.
    fs::remove(log);
  }
  // Nothing went anywhere else.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    // Each expected log was removed in the loop, so one found now was written to a wrong
    // directory.
    EXPECT_NE(entry.path().filename(), "Ostrelle.log") << entry.path();
  }
}

TEST(LogPlace, ARelativePwdNamingTheWorkingDirectoryIsNotTaken) {
  // PWD "." names the working directory, yet the log's path must be absolute: the path in the
  // text of a log that cannot be opened shows which one was taken.
  TempDir tmp;
  fs::create_directories(tmp / "w");
  // A directory under the log's own name makes the open fail, and the failure message then carries
  // the path the program chose.
  fs::create_directories(tmp / "bin/Ostrelle.log");
  const auto r = RunAs("../bin/tool", tmp / "w", ".");
  EXPECT_EQ(r.exit_code, 0);
  // Had "." been taken, the path would start with "../bin" instead. The slash operator binds
  // tighter than the plus, so the message's tail is joined to the path first.
  EXPECT_EQ(r.out, "open " + tmp / "bin/Ostrelle.log: Is a directory\n");
  EXPECT_EQ(r.err, "");
}

TEST(LogPlace, BareNameThroughPathIsTheWorkingDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::create_directories(tmp / "work");
  LinkBinary(tmp / "bin");
  RunSpec run;
  run.argv = {"ostrelle"};
  run.cwd = tmp / "work";
  // The binary's directory and the working directory differ, so the test can tell which of them a
  // name without a slash leads to.
  run.env["PATH"] = tmp / "bin";
  run.env["PWD"] = tmp / "work";
  const auto r = RunProgram(run);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_LINES(LogLines(ReadFile(tmp / "work/Ostrelle.log")), TooFewLines());
  EXPECT_FALSE(FileExists(tmp / "bin/Ostrelle.log"));
}

TEST(RunSequence, ShortArgumentListsSendNothing) {
  // Runs for 0 and 7 only: no arguments at all, and the most that is still too few.
  for (std::size_t n = 0; n <= 7; n += 7) {
    TempDir tmp;
    std::vector<std::string> args(n, "5");
    const auto r = RunProgram(testing_support::Invocation(LinkBinary(tmp.path()), args));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")), TooFewLines()) << n << " arguments";
  }
}

TEST(RunSequence, HelpAndVersionAreAnsweredAndLoggedAsAShortRun) {
  const struct {
    std::vector<std::string> args;
    std::string out;  // standard output, or its start when `whole` is false
    bool whole;
  } cases[] = {
      {{"--version"}, std::string("ostrelle ") + testing_support::kVersion + "\n", true},
      {{"--help"}, "usage: ostrelle PORT GROUP", false},
      {{"-h"}, "usage: ostrelle PORT GROUP", false},
      {{"--help", "x"}, "", true},
      {{"--Version"}, "", true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto r = RunProgram(testing_support::Invocation(LinkBinary(tmp.path()), c.args));
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    // Help is compared by its start alone, so its later text can change freely. For a case marked
    // whole, the full output must match, which for an empty expectation means that nothing was
    // printed.
    EXPECT_EQ(c.whole ? r.out : r.out.substr(0, c.out.size()), c.out) << c.args[0];
    EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")), TooFewLines()) << c.args[0];
  }
}

TEST(RunSequence, AShortRunTellsAPersonAtATerminalWhatIsMissing) {
  const struct {
    std::vector<std::string> args;
    std::string what;  // the notice's start; empty when none is due
  } cases[] = {
      {{}, "too few arguments (0 of 8)"},
      {{"1", "2", "3"}, "too few arguments (3 of 8)"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"-"}, "too few arguments (1 of 8)"},
      {{"--help"}, ""},
      {{"--version"}, ""},
  };
  for (const auto& c : cases) {
    // The same arguments run with and without a terminal on standard error, and the notice may
    // appear only with one. The exit code and the log must not depend on it.
    for (const bool terminal : {true, false}) {
      const std::string name =
          ::testing::PrintToString(c.args) + (terminal ? " at a terminal" : "");
      TempDir tmp;
      auto run = testing_support::Invocation(LinkBinary(tmp.path()), c.args);
      run.stderr_terminal = terminal;
      const auto r = RunProgram(run);
      EXPECT_EQ(r.exit_code, 0) << name;
      // A notice needs both a terminal and something to complain of. Help and version leave `what`
      // empty, so they stay quiet even at a terminal.
      const std::string want = terminal && !c.what.empty()
                                   ? "ostrelle: " + c.what + ": nothing was sent; the log is " +
                                         (tmp / "Ostrelle.log") + "; see ostrelle --help\n"
                                   : "";
      EXPECT_EQ(r.err, want) << name;
      // Callers and log readers see the same either way.
      EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")), TooFewLines()) << name;
    }
  }
  // A log that could not be opened is not called the log.
  TempDir tmp;
  // This directory is never created, so the log cannot be opened there and the notice must change
  // its wording.
  const std::string missing = tmp / "missing";
  auto run = testing_support::Invocation(testing_support::BinaryPath(), {"1", "2", "3"});
  // Only the invocation name is replaced, as the log's directory is derived from it.
  run.argv[0] = missing + "/ostrelle";
  run.cwd = tmp.path();
  run.stderr_terminal = true;
  const auto r = RunProgram(run);
  EXPECT_EQ(r.err, "ostrelle: too few arguments (3 of 8): nothing was sent; the log " + missing +
                       "/Ostrelle.log could not be opened; see ostrelle --help\n");
}

TEST(RunSequence, LogIsAppendedAcrossRuns) {
  TempDir tmp;
  const std::string bin = LinkBinary(tmp.path());
  RunProgram(testing_support::Invocation(bin, {}));
  RunProgram(testing_support::Invocation(bin, {"a"}));
  auto want = TooFewLines();
  // A second vector is needed because inserting a vector's own range into itself is undefined. The
  // result is six lines, three from each run.
  const auto again = TooFewLines();
  want.insert(want.end(), again.begin(), again.end());
  EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")), want);
}

TEST(RunSequence, ArgumentsAreLoggedVerbatimNeverAsFormats) {
  TempDir tmp;
  // A port that refuses gives a quick, predictable end: with ten arguments the run gets past the
  // count check and tries to connect.
  const std::string port = std::to_string(testing_support::RefusedPort());
  const auto r = RunProgram(testing_support::Invocation(
      LinkBinary(tmp.path()),
      {port, "%s%n", "%d", "<avi>", "%x", "%%", "a b", "Привет %s", "", "ten"}));
  EXPECT_EQ(r.exit_code, 0);
  // Text used as a format would show here, for instance "%%" shrinking to "%". The empty argument
  // still appears as "<>", arguments past the eighth are listed too, and the line ends in a space.
  const std::vector<std::string> want = {
      VersionLine(),
      "INF: Params: <" + port + "> <%s%n> <%d> <<avi>> <%x> <%%> <a b> <Привет %s> <> <ten> ",
      "ERR: Connection to \"Kelvory\" has failed connect 127.0.0.1:" + port +
          ": Connection refused",
      "INF: Program is stopped.",
  };
  EXPECT_LINES(LogLines(ReadFile(tmp / "Ostrelle.log")), want);
}

TEST(RunSequence, RemovedWorkingDirectoryIsFatal) {
  TempDir tmp;
  fs::create_directories(tmp / "gone");
  RunSpec run;
  run.exec = testing_support::BinaryPath();
  run.argv = {"tool"};
  run.cwd = tmp / "gone";
  run.remove_cwd = true;
  // PWD still names the removed directory, which must not rescue the run: a bare name needs a
  // working directory that exists.
  run.env["PWD"] = tmp / "gone";
  const auto r = RunProgram(run);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The whole of standard error must be this one stamped line. The time varies, so only its shape
  // is checked.
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} getcwd: No such file or directory\n)")))
      << r.err;
  // Empty means that the working directory is really gone and that no log was left in its parent.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(RunSequence, LogThatCannotBeOpenedIsReportedOnStandardOutput) {
  TempDir tmp;
  const std::string dir = tmp / "missing";
  const auto r = RunAs(dir + "/tool", tmp.path(), tmp.path());
  // Unlike a missing working directory, an unopenable log leaves the exit code at 0.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "open " + dir + "/Ostrelle.log: No such file or directory\n");
  EXPECT_EQ(r.err, "");
  // The program must not create the missing directory to make room for its log.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(RunSequence, LogFileIsCreated0666LessTheUmask) {
  const struct {
    int umask;
    // The mode is 0666 with the umask's bits cleared: 0666 less 022 gives 0644, and less 077 gives
    // 0600.
    fs::perms mode;
  } cases[] = {
      {0, fs::perms(0666)}, {022, fs::perms(0644)}, {002, fs::perms(0664)}, {077, fs::perms(0600)}};
  for (const auto& c : cases) {
    // A fresh directory per case matters, as the umask applies only when the file is created.
    TempDir tmp;
    auto run = testing_support::Invocation(LinkBinary(tmp.path()), {});
    run.umask = c.umask;
    RunProgram(run);
    EXPECT_EQ(fs::status(tmp / "Ostrelle.log").permissions(), c.mode) << "umask " << c.umask;
  }
}

// Parses a log line's stamp as local time in the zone the run used, as seconds since the epoch.
std::time_t StampAsUtc(const std::string& line, int offset_hours) {
  std::tm tm{};
  std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
              &tm.tm_min, &tm.tm_sec);
  // The tm structure counts years from 1900 and months from 0, while the stamp holds the calendar
  // numbers.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, so the zone's offset is taken off afterwards: a stamp of 09:00
  // at offset 9 becomes 00:00 UTC.
  return timegm(&tm) - offset_hours * 3600;
}

TEST(RunSequence, TimeStampsFollowTZ) {
  const struct {
    const char* tz;
    // POSIX zone strings have the opposite sign: "XYZ-9" is nine hours ahead of UTC, hence 9, and
    // "ABC+5" is five behind, hence -5.
    int offset_hours;
  } cases[] = {{"UTC0", 0}, {"XYZ-9", 9}, {"ABC+5", -5}};
  for (const auto& c : cases) {
    TempDir tmp;
    auto run = testing_support::Invocation(LinkBinary(tmp.path()), {});
    run.env["TZ"] = c.tz;
    const std::time_t before = std::time(nullptr);
    RunProgram(run);
    const std::string log = ReadFile(tmp / "Ostrelle.log");
    const std::time_t stamped = StampAsUtc(log, c.offset_hours);
    // The clock is read before the run and stamps hold whole seconds, so three seconds are allowed
    // for the run itself. A wrong zone would be off by hours.
    EXPECT_LE(std::abs(stamped - before), 3) << c.tz << ": " << log;
  }
}

}  // namespace
