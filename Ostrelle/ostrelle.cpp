// The entry: one run forwards at most one event, from the command line to the receiver, and
// leaves its trace in "Ostrelle.log" beside the invocation path.
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelle/command_line.h"
#include "Ostrelle/event_packet.h"
#include "Ostrelle/transmission.h"
#include "monitoring/logger/logger.h"
#include "monitoring/misc/misc.h"
#include "platform/paths.h"
#include "platform/system.h"

// The version line names the build's target platform, fixed here.
#if !defined(__linux__) || !defined(__x86_64__)
#error "the version line says OS:linux ARCH:amd64; build for x86-64 Linux"
#endif

namespace {

constexpr const char* kVersion = OSTRELLE_VERSION;
constexpr const char* kOS = "linux";
constexpr const char* kArch = "amd64";
constexpr std::string_view kLogName = "Ostrelle.log";

// "<arg1> <arg2> ... " : every argument after the program name, bracketed, each with a space.
std::string GetParamsList(ostrelle::Args args) {
  std::size_t size = 0;
  for (std::size_t i = 1; i < args.size(); ++i) size += args[i].size() + 3;
  std::string list;
  list.reserve(size);
  for (std::size_t i = 1; i < args.size(); ++i) list.append("<").append(args[i]).append("> ");
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> argVector(argv, argv + argc);
  const ostrelle::Args args(argVector);
  // A lone --help or --version is answered and the run goes on as any short run, so callers
  // and log readers see nothing new.
  if (auto info = ostrelle::InfoRequest(args, kVersion))
    (void)platform::WriteAll(platform::kStdout, *info);

  auto [sWorkDir, wdErr] = platform::Abs(platform::Dir(args.empty() ? "" : args[0]));
  if (wdErr) {
    logger::PrintFatal(wdErr.text);
    return 1;
  }
  auto [pFileLog, logErr] = logger::StartLog(platform::Join(sWorkDir, kLogName));
  if (logErr) return 0;

  const std::string sCompName = misc::GetComputerName();
  logger::LogInf("\"Ostrelle\" Version: %s (PC:%s OS:%s ARCH:%s).", kVersion, sCompName.c_str(),
                 kOS, kArch);

  if (args.size() < ostrelle::kMinArgs) {
    logger::LogErr("Too few parameters");
  } else {
    logger::LogInf("Params: %s", GetParamsList(args).c_str());
    ostrelle::sendEvent("127.0.0.1:" + std::string(args[1]), args);
  }

  logger::LogInf("Program is stopped.");
  platform::Close(pFileLog);
  return 0;
}
