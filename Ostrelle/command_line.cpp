#include "Ostrelle/command_line.h"

namespace ostrelle {
namespace {

constexpr std::string_view kUsage =
    "usage: ostrelle PORT GROUP VIDEO TYPE PARAM1 PARAM2 TRAILING MSG [EXTMSG] [IGNORED...]\n"
    "       ostrelle --help | -h | --version\n"
    "\n"
    "Sends one event record and TRAILING to the receiver on 127.0.0.1:PORT, waits one\n"
    "second, closes the connection, and appends what happened to Ostrelle.log in the\n"
    "directory of the invocation path. The run ends at most a second after the close,\n"
    "whatever the log does: lines it has not taken by then are dropped, and counted on\n"
    "standard error.\n"
    "\n"
    "  PORT      port number or TCP service name of the receiver\n"
    "  GROUP     group number; its low 8 bits are sent (default 1)\n"
    "  VIDEO     number, sent as four characters of %04d text (default 0)\n"
    "  TYPE      \"avi\" in any case sends type 1, anything else 0\n"
    "  PARAM1    number, sent as four characters of %04d text (default 1)\n"
    "  PARAM2    number, sent as four characters of %04d text (default 1000)\n"
    "  TRAILING  bytes sent unchanged after the record\n"
    "  MSG       text, up to 120 single-byte characters\n"
    "  EXTMSG    text, up to 29 single-byte characters\n"
    "  IGNORED   further arguments: logged, not sent\n"
    "\n"
    "A lone --help, -h or --version is answered here and then logged, as any run with\n"
    "fewer than eight arguments is; nothing is sent. Any other lone option is such a run\n"
    "too, and says so when standard error is a terminal.\n"
    "\n"
    "The exit status is 0, whatever became of the event; the log says what happened.\n";

}  // namespace

std::optional<std::string> InfoRequest(Args args, std::string_view version) {
  // The program name counts as an entry, so --help followed by anything else gets no answer here.
  if (args.size() != 2) return std::nullopt;
  const std::string_view request = args[1];
  if (request == "--help" || request == "-h") return std::string(kUsage);
  if (request == "--version") return "ostrelle " + std::string(version) + "\n";
  return std::nullopt;
}

std::string ShortRunNotice(Args args, std::string_view log_path, bool log_opened) {
  // An empty vector has no program name to subtract, and size() - 1 would wrap around to a huge
  // count.
  const std::size_t given = args.empty() ? 0 : args.size() - 1;
  std::string what;
  // The length test comes before front(), which needs a non-empty string, and makes a bare "-"
  // count as an ordinary argument: "too few arguments (1 of 8)".
  if (given == 1 && args[1].size() > 1 && args[1].front() == '-') {
    what = "unknown option " + std::string(args[1]);
  } else {
    what =
        "too few arguments (" + std::to_string(given) + " of " + std::to_string(kMinArgs - 1) + ")";
  }
  const std::string log = log_opened ? "the log is " + std::string(log_path)
                                     : "the log " + std::string(log_path) + " could not be opened";
  return "ostrelle: " + what + ": nothing was sent; " + log + "; see ostrelle --help\n";
}

}  // namespace ostrelle
