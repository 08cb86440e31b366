// The entry: one run forwards at most one event, from the command line to the receiver, and
// leaves its trace in "Ostrelle.log" beside the invocation path.
#include <chrono>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelle/build_target.h"
#include "Ostrelle/command_line.h"
#include "Ostrelle/event_packet.h"
#include "Ostrelle/transmission.h"
#include "monitoring/logger/logger.h"
#include "monitoring/misc/misc.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace {

constexpr const char* kVersion = OSTRELLE_VERSION;
constexpr std::string_view kLogName = "Ostrelle.log";

// "Params: <arg1> <arg2> ... ": every argument after the program name, bracketed, each with a
// space, as pieces that point into the arguments themselves rather than a copy of them all.
std::vector<std::string_view> GetParamsList(ostrelle::Args args) {
  const ostrelle::Args after = args.subspan(ostrelle::arg::kInvocation + 1);
  std::vector<std::string_view> list;
  list.reserve(3 * after.size() + 1);
  list.emplace_back("Params: ");
  for (const std::string_view a : after) {
    list.emplace_back("<");
    list.push_back(a);
    list.emplace_back("> ");
  }
  return list;
}

// A one-shot forwarder must not die of, or write into, the environment it is started in: output
// that has gone and a file size limit are failed writes, and 0-2 stay standard descriptors.
void SetProcessPolicy() {
  platform::KeepStandardDescriptorsOpen();
  platform::IgnoreSignal(platform::Signal::kBrokenPipe);
  platform::IgnoreSignal(platform::Signal::kFileSizeLimit);
  platform::ShareOneHeap();  // the log's thread allocates little
}

int Run(int argc, char** argv) {
  const std::vector<std::string_view> argVector(argv, argv + argc);
  const ostrelle::Args args(argVector);
  // A lone --help or --version is answered and the run goes on as any short run, so callers
  // and log readers see nothing new.
  const auto info = ostrelle::InfoRequest(args, kVersion);
  if (info) logger::WriteStandard(platform::kStdout, *info);

  auto [sWorkDir, wdErr] =
      platform::Abs(platform::Dir(args.empty() ? "" : args[ostrelle::arg::kInvocation]));
  if (wdErr) {
    logger::PrintFatal(wdErr.text);
    return 1;
  }
  // A log that cannot be opened has been reported; the event still goes out, unlogged.
  const std::string logPath = platform::Join(sWorkDir, kLogName);
  auto [pFileLog, logErr] = logger::StartLog(logPath);

  const std::string sCompName = misc::GetComputerName();
  logger::LogInf("\"Ostrelle\" Version: %s (PC:%s OS:%s ARCH:%s).", kVersion, sCompName.c_str(),
                 ostrelle::kTargetOS, ostrelle::kTargetArch);

  if (args.size() < ostrelle::kMinArgs) {
    logger::LogErr("Too few parameters");
    // A person who typed the command gets a word; a caller's standard error is no terminal.
    if (!info && platform::IsTerminal(platform::kStderr)) {
      logger::WriteStandard(platform::kStderr,
                            ostrelle::ShortRunNotice(args, logPath, pFileLog.valid()));
    }
  } else {
    logger::LogInfPieces(GetParamsList(args));
    ostrelle::sendEvent("127.0.0.1:" + std::string(args[ostrelle::arg::kPort]), args);
  }

  logger::LogInf("Program is stopped.");
  // The run ends a second after its close (or its refused connect) at most, whatever the log
  // does: what it has not taken by then is dropped, and said.
  logger::FinishBy(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  pFileLog.Close();
  logger::ReportDropped();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  SetProcessPolicy();
  // The event and the log lines need no memory that grows with the arguments, and a line that
  // cannot be built is dropped; should memory still run out elsewhere, the run ends as any
  // run does, never by abort.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}
