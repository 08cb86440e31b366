// ostrelle-recv: a stand-in event receiver that decodes and prints what senders deliver.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "platform/tcp_server.h"
#include "tools/receiver/decoder.h"

namespace {

// Kept apart from the long text because a usage error prints this part alone, while --help prints
// both.
constexpr std::string_view kUsageLine =
    "usage: ostrelle-recv [--port P] [--count N] [--streams N] [--json] [--timeout SECONDS]\n"
    "                     [--lifetime SECONDS] [--budget MIB] [--help] [--version]\n";

constexpr std::string_view kUsageText =
    "\n"
    "Listens on 127.0.0.1:P (0, the default, picks a free port), prints\n"
    "\"listening on 127.0.0.1:PORT\", then decodes each connection's stream and prints\n"
    "one event, or one \"malformed\" line with the reason and a hex dump.\n"
    "\n"
    "  --port P            port to listen on (default 0)\n"
    "  --count N           exit after N events (malformed streams do not count)\n"
    "  --streams N         exit after N streams, events and malformed alike\n"
    "  --json              print one JSON object per line instead of text blocks\n"
    "  --timeout SECONDS   cut a connection that sends nothing for this long (default 5)\n"
    "  --lifetime SECONDS  cut a connection open for longer than this (default 30)\n"
    "  --budget MIB        memory for all unfinished streams together; past it the\n"
    "                      largest is cut (default 64)\n"
    "  --help, --version   print this, or the version, and exit\n"
    "\n"
    "Exit status: 0 after --count or --streams, or on SIGINT or SIGTERM; 1 when the\n"
    "port cannot be had or standard output fails; 2 on a usage error.\n";

constexpr const char* kVersion = OSTRELLE_VERSION;

// Zero in count or streams means no limit; ParseOptions accepts only 1 and up for them, so zero
// can only be the default. The other defaults are repeated in the help text and have to change
// with it.
struct Options {
  std::uint16_t port = 0;
  long count = 0;
  long streams = 0;
  bool json = false;
  long timeout = 5;
  long lifetime = 30;
  long budget_mib = 64;
  bool help = false;
  bool version = false;
};

// Accepts the text only if the number uses all of it: "12ab" stops at 'a' and fails, as do empty
// text, a leading space and a leading '+'. On failure `out` keeps its old value.
template <typename T>
bool ParseNumber(std::string_view text, T& out, T low, T high) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

// Reads the options into `o`; on a usage error returns the one line that says what was wrong.
std::optional<std::string> ParseOptions(const std::vector<std::string_view>& args, Options& o) {
  // Ties an option's name to its destination and inclusive range, so a new numeric option needs
  // one more row and no new parsing code.
  struct Numeric {
    std::string_view name;
    long* value;
    long low;
    long high;
  };
  // The table stores through long pointers, so the port is parsed here and narrowed at the end,
  // when its range has already been checked.
  long port = 0;
  const Numeric numeric[] = {
      {"--port", &port, 0, 65535},
      {"--count", &o.count, 1, 1L << 40},
      {"--streams", &o.streams, 1, 1L << 40},
      {"--timeout", &o.timeout, 1, 3600},
      {"--lifetime", &o.lifetime, 1, 86400},
      {"--budget", &o.budget_mib, 1, 1L << 20},
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on after --help, so a bad option later on the line is still reported as an
      // error.
      o.help = true;
      continue;
    }
    if (a == "--version") {
      o.version = true;
      continue;
    }
    if (a == "--json") {
      o.json = true;
      continue;
    }
    const Numeric* option = nullptr;
    for (const Numeric& n : numeric) {
      if (a == n.name) option = &n;
    }
    if (option == nullptr) return "unknown option \"" + std::string(a) + "\"";
    if (i + 1 == args.size()) return std::string(a) + " needs a value";
    // Whatever follows is taken as the value, even another option: "--port --json" complains that
    // "--json" is not a whole number from 0 to 65535. A repeated option overwrites the earlier
    // value.
    const std::string_view value = args[++i];
    if (!ParseNumber<long>(value, *option->value, option->low, option->high)) {
      return std::string(a) + ": \"" + std::string(value) + "\" is not a whole number from " +
             std::to_string(option->low) + " to " + std::to_string(option->high);
    }
  }
  o.port = static_cast<std::uint16_t>(port);
  return std::nullopt;
}

// The receiver must learn that its output has gone, not die of it; SIGINT and SIGTERM wait for
// the server, which stops on them; a closed standard output would be the first socket opened.
platform::StandardDescriptors SetProcessPolicy() {
  const platform::StandardDescriptors closed = platform::KeepStandardDescriptorsOpen();
  platform::IgnoreSignal(platform::Signal::kBrokenPipe);
  platform::BlockSignal(platform::Signal::kInterrupt);
  platform::BlockSignal(platform::Signal::kTerminate);
  return closed;
}

// What a stream cut short is reported as; empty when it is whole.
std::string CutReason(const platform::Stream& s, const platform::ServeOptions& serve,
                      const Options& o) {
  switch (s.cut) {
    case platform::Cut::kNone:
      // The empty string is what tells main to go on and decode the stream.
      return {};
    case platform::Cut::kLimit:
      return "truncated: longer than " + std::to_string(serve.max_bytes) + " bytes";
    case platform::Cut::kIdle:
      // A connection that never sent anything gets its own wording, as there is nothing to call
      // truncated.
      if (s.bytes.empty()) return "nothing sent before the time-out";
      return "truncated: nothing more came for " + std::to_string(o.timeout) + " s";
    case platform::Cut::kError:
      return "truncated: " + s.error;
    case platform::Cut::kLifetime:
      return "truncated: open for longer than " + std::to_string(o.lifetime) + " s";
    case platform::Cut::kBudget:
      return "truncated: the largest stream when all held more than " +
             std::to_string(o.budget_mib) + " MiB";
  }
  return {};
}

// Short fixed words for the kind of cut, beside the full sentence from CutReason.
std::string_view CutName(platform::Cut cut) {
  switch (cut) {
    case platform::Cut::kNone:
      return {};
    case platform::Cut::kLimit:
      return "limit";
    case platform::Cut::kIdle:
      return "time-out";
    case platform::Cut::kError:
      return "reset";
    case platform::Cut::kLifetime:
      return "lifetime";
    case platform::Cut::kBudget:
      return "budget";
  }
  return {};
}

// Returns the exit status so that main can report and leave in one statement. A failed write to
// standard error is ignored, there being nowhere else to report it.
int Fail(const std::string& text) {
  (void)platform::WriteAll(platform::kStderr, "ostrelle-recv: " + text + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (SetProcessPolicy().out_closed) {
    (void)platform::WriteAll(platform::kStderr, "ostrelle-recv: standard output is closed\n");
    return 2;
  }
  // These views point into argv, which lasts as long as main does.
  const std::vector<std::string_view> args(argv, argv + argc);
  Options o;
  if (auto usage_error = ParseOptions(args, o)) {
    (void)platform::WriteAll(platform::kStderr,
                             "ostrelle-recv: " + *usage_error + "\n" + std::string(kUsageLine));
    return 2;
  }
  // Reached only when the whole command line is valid; with both options given, help wins.
  if (o.help || o.version) {
    const std::string text = o.help ? std::string(kUsageLine) + std::string(kUsageText)
                                    : "ostrelle-recv " + std::string(kVersion) + "\n";
    const platform::Error err = platform::WriteAll(platform::kStdout, text);
    return err ? Fail("standard output: " + err.text) : 0;
  }

  auto [server, err] = platform::Listen("127.0.0.1", o.port);
  if (err) return Fail(err.text);
  // Prints the port the server holds, not the one asked for, because 0 lets the system choose. If
  // this write fails, serving is skipped and the error is reported at the end.
  platform::Error out_err = platform::WriteAll(
      platform::kStdout, "listening on 127.0.0.1:" + std::to_string(server.port) + "\n");

  long events = 0;
  long streams = 0;
  platform::ServeOptions serve;
  serve.idle = std::chrono::seconds(o.timeout);
  serve.lifetime = std::chrono::seconds(o.lifetime);
  // MiB to bytes: the default 64 becomes 67108864. The option's upper bound of 1 << 20 gives 1 <<
  // 40 here, which needs a 64-bit size.
  serve.budget = static_cast<std::size_t>(o.budget_mib) << 20;
  platform::Error serve_err;
  if (!out_err) {
    // The callback runs once per stream and returns true to stop the server. It captures by
    // reference, which holds because Serve is called and finished within this scope.
    serve_err = platform::Serve(server, serve, [&](const platform::Stream& s) {
      // A stream cut short is never passed off as an event, whatever its length field says.
      receiver::Decoded d;
      // The cut is tested before decoding, since a truncated stream could still match its length
      // field by chance.
      if (std::string cut = CutReason(s, serve, o); !cut.empty()) {
        d.reason = std::move(cut);
      } else {
        d = receiver::Decode(s.bytes);
      }
      std::string text;
      if (d.ok) {
        text =
            o.json ? receiver::FormatJson(s.peer, d.event) : receiver::FormatText(s.peer, d.event);
        ++events;
      } else {
        text = o.json ? receiver::FormatMalformedJson(s.peer, d.reason, s.bytes, CutName(s.cut))
                      : receiver::FormatMalformedText(s.peer, d.reason, s.bytes);
      }
      // Counts both kinds, whereas events grows only for decoded ones. With --count 2 --streams 3,
      // two malformed streams and one event stop the server by the second limit.
      ++streams;
      out_err = platform::WriteAll(platform::kStdout, text);
      // A failed write ends serving too; the error stays in out_err for the check after the loop.
      return static_cast<bool>(out_err) || (o.count > 0 && events >= o.count) ||
             (o.streams > 0 && streams >= o.streams);
    });
  }
  // Output errors are looked at first, because they may be the reason serving ended or never
  // began.
  if (out_err) return Fail("standard output: " + out_err.text);
  if (serve_err) return Fail(serve_err.text);
  return 0;
}
