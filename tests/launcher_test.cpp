// The package's launcher, built here to start the built sender as `launched`/ostrelle: run by
// name from anywhere, the sender logs beside that invocation path and nowhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/golden.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Listener;
using testing_support::LogLines;
using testing_support::Peer;
using testing_support::ReadFile;
using testing_support::RunProgram;
using testing_support::RunSpec;
using testing_support::TempDir;

// `launcher` run by the name ostrelle through PATH, from a working directory of its own.
RunSpec ByName(const TempDir& bin, const TempDir& cwd, const std::string& launcher,
               std::vector<std::string> args) {
  // The name has no slash, so it is looked up through PATH, where `bin` comes first and holds the
  // link to the launcher. `bin` must not have an ostrelle yet, or create_symlink throws.
  fs::create_symlink(launcher, bin / "ostrelle");
  RunSpec run;
  run.argv = {"ostrelle"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.cwd = cwd.path();
  run.env["PATH"] = bin.path() + ":/usr/bin:/bin";
  return run;
}

TEST(Launcher, RunByNameTheSenderLogsInTheLogFolder) {
  if (testing_support::Emulated()) {
    GTEST_SKIP() << "an emulated launcher cannot exec another foreign binary";
  }
  const fs::path folder = fs::path(OSTRELLE_LAUNCHED_AS).parent_path();
  fs::create_directories(folder);
  // The folder is fixed at build time and is no fresh TempDir, so a log left by an earlier run has
  // to go before the comparison below.
  fs::remove(folder / "Ostrelle.log");
  TempDir bin;
  TempDir cwd;
  Listener listener;
  // The peer is being served before the program starts; get() below waits for what it received.
  auto served = listener.Serve(Peer::kRead);
  const std::vector<std::string> args = golden::ExampleArgs(listener.port_text());
  const auto r = RunProgram(ByName(bin, cwd, OSTRELLE_TEST_LAUNCHER, args));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto got = served.get();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].bytes, golden::ExampleImage("xyz"));
  EXPECT_LINES(LogLines(ReadFile((folder / "Ostrelle.log").string())),
               testing_support::SuccessLog(args, golden::ExampleImage("xyz")));
  // Neither the working directory nor the folder of the link found through PATH may get a log.
  EXPECT_FALSE(fs::exists(cwd / "Ostrelle.log"));
  EXPECT_FALSE(fs::exists(bin / "Ostrelle.log"));
}

TEST(Launcher, AMissingSenderIsSaidOnStandardError) {
  TempDir bin;
  TempDir cwd;
  const auto r = RunProgram(ByName(bin, cwd, OSTRELLE_MISSING_LAUNCHER, {"1", "2"}));
  // 127 is the status shells give for a command that cannot be found.
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ostrelle: cannot run /nonexistent/ostrelle: No such file or directory\n");
  // The failed start must leave no log behind either.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

}  // namespace
