// ostrelle-recv: a stand-in event receiver that decodes and prints what senders deliver.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/decimal.h"
#include "platform/system.h"
#include "receiver/forms.h"
#include "receiver/report.h"
#include "receiver/server.h"
#include "receiver/service.h"
#include "receiver/store.h"

namespace {

constexpr std::string_view kUsageLine =
    "usage: ostrelle-recv [--port P] [--count N] [--streams N] [--json | --journal]\n"
    "                     [--timeout SECONDS] [--lifetime SECONDS] [--budget MIB]\n"
    "                     [--stop-limit SECONDS] [--dump BYTES|all] [-h | --help]\n"
    "                     [--version]\n";

// The bounds of the numeric options, which the usage text names too.
struct Numeric {
  // Compared whole with an argument, dashes included, so "--port=80" matches nothing and is
  // reported as an unknown option.
  std::string_view name;
  // Both bounds are inclusive: ParseNumber refuses what is below low or above high.
  long low;
  long high;
};
// The upper bound is what makes the later narrowing to std::uint16_t in ParseOptions lossless.
constexpr Numeric kPort{"--port", 0, 65535};
// Starting at 1 leaves 0 free to mean "no limit", the value Options holds when the option is not
// given.
constexpr Numeric kCount{"--count", 1, 1L << 40};
constexpr Numeric kStreams{"--streams", 1, 1L << 40};
// The sender holds its connection for a second after its write: shorter cuts every event.
constexpr Numeric kTimeout{"--timeout", 2, 3600};
constexpr Numeric kLifetime{"--lifetime", 2, 86400};
// In MiB. The top value, 1048576, becomes 2^40 bytes after Run's shift by 20, which a 64-bit
// std::size_t holds with room to spare.
constexpr Numeric kBudget{"--budget", 1, 1L << 20};
// At least the grace, with a second to write in.
constexpr Numeric kStopLimit{"--stop-limit", 3, 86400};
// The cap applies to a number given to --dump, 1048576 bytes at most; the word "all" goes past it
// by way of kShowAll.
constexpr std::size_t kMostShown = std::size_t{1} << 20;

// Whole seconds with the fraction dropped, not rounded: 1500 ms would print as "1".
template <typename Rep, typename Period>
std::string Seconds(std::chrono::duration<Rep, Period> d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string UsageText() {
  using std::to_string;
  const receiver::Limits d;
  const auto range = [](const Numeric& n) { return to_string(n.low) + " to " + to_string(n.high); };
  return "\n"
         "Listens on 127.0.0.1:P (0, the default, picks a free port), prints\n"
         "\"listening on 127.0.0.1:PORT\" (on standard error under --json), then decodes each\n"
         "connection's stream and prints one event, or one \"malformed\" line with the reason\n"
         "and a hex dump.\n"
         "\n"
         "  --port P            port to listen on (default 0)\n"
         "  --count N           exit after N events, " +
         range(kCount) +
         " (malformed\n"
         "                      streams do not count), printing every stream already\n"
         "                      accepted, so maybe more\n"
         "  --streams N         the same after N streams, events and malformed alike,\n" +
         "                      " + range(kStreams) + "\n" +
         "  --json              print one JSON object per line instead of text blocks\n"
         "  --journal           write one journal entry per stream instead, its values in\n"
         "                      fields named OSTRELLE_... (see ostrelle-recv(1))\n"
         "  --timeout SECONDS   how long a connection must have sent nothing before it may\n"
         "                      be cut for one that waits for a descriptor or a slot of the\n"
         "                      store (default " +
         Seconds(d.idle) + ", " + range(kTimeout) + "); while none waits and the\n" +
         "                      budget holds, a quiet one is kept\n"
         "  --lifetime SECONDS  cut a connection open for longer than this (default " +
         Seconds(d.lifetime) + ",\n" + "                      " + range(kLifetime) + ")\n" +
         "  --budget MIB        what the receiver may hold (default " + to_string(d.budget >> 20) +
         ", " + range(kBudget) + "):\n" +
         "                      accepting waits while the finished streams' reports and\n"
         "                      unwritten output fill it, never for open streams; while\n"
         "                      what open streams hold passes what it leaves, those quiet\n"
         "                      for " +
         Seconds(receiver::kFloodQuiet) + " s are cut, then those open for over " +
         Seconds(receiver::kBudgetFloor) + " s\n" +
         "  --stop-limit SECONDS\n"
         "                      the longest a stop may take (default " +
         Seconds(d.stop_limit) + ", " + range(kStopLimit) + ")\n" +
         "  --dump BYTES|all    how much of a malformed or cut stream to show (default " +
         to_string(receiver::kDefaultShown) + ",\n" + "                      0 to " +
         to_string(kMostShown) + ", or all)\n" +
         "  -h, --help          print this and exit\n"
         "  --version           print the version and exit\n"
         "\n"
         "Given a listening socket by the service manager (LISTEN_FDS), it serves that one\n"
         "instead of --port, and leaves the connections still queued at a stop to the next\n"
         "instance. Told to notify it (NOTIFY_SOCKET), it keeps each connection in the\n"
         "service manager's store until its report is out, so that a crash loses none: the\n"
         "next instance is passed them and reports them first.\n"
         "\n"
         "A stream is read once its sender has ended it, whole, up to " +
         to_string(receiver::kMaxStream >> 20) +
         " MiB; one that goes\n"
         "past that is cut. No flood of open streams holds an event back: it waits only\n"
         "for the connections queued ahead of it and for the output. Past the budget, the\n"
         "kernel may hold each open connection's receive buffer for up to " +
         Seconds(receiver::kBudgetFloor) + " s;\n" +
         "connections still waiting in the listen queue are the kernel's.\n"
         "\n"
         "On SIGINT, SIGTERM or SIGHUP (and after --count or --streams) it stops listening,\n"
         "takes the connections queued on a socket of its own, gives open streams " +
         Seconds(d.grace) + " s to\n" +
         "end and cuts the rest, then writes the report of every stream it accepted at\n" +
         "the output's pace and exits 0. It exits 1 at once, saying how many streams and\n"
         "bytes it leaves, on a second signal, when the output takes nothing for\n" +
         Seconds(d.stall) +
         " s, or at --stop-limit.\n"
         "\n"
         "Exit status: 0 after --count or --streams, or on SIGINT, SIGTERM or SIGHUP; 1 when\n"
         "the port cannot be had or the passed socket is none, there is no journal, standard\n"
         "output fails, or a stop cannot finish; 2 on a usage error or a closed standard\n"
         "output.\n";
}

// OSTRELLE_VERSION must be a macro that expands to a string literal, or this does not compile.
constexpr const char* kVersion = OSTRELLE_VERSION;

// Each default is what applies when its option is absent. The time and budget defaults are derived
// from receiver::Limits and converted to the units of the command line, so they need no second
// copy here.
struct Options {
  std::uint16_t port = 0;
  // 0 means no limit, for this and for streams; the callback in Run tests for it before it
  // compares.
  long count = 0;
  long streams = 0;
  bool json = false;
  bool journal = false;
  long timeout = std::chrono::duration_cast<std::chrono::seconds>(receiver::Limits{}.idle).count();
  long lifetime =
      std::chrono::duration_cast<std::chrono::seconds>(receiver::Limits{}.lifetime).count();
  // Bytes to MiB; Run shifts back by the same 20 bits, so a default that is not a whole number of
  // MiB would lose its remainder on the way.
  long budget_mib = static_cast<long>(receiver::Limits{}.budget >> 20);
  long stop_limit =
      std::chrono::duration_cast<std::chrono::seconds>(receiver::Limits{}.stop_limit).count();
  std::size_t shown = receiver::kDefaultShown;
  bool help = false;
  bool version = false;
};

// A whole number from `low` to `high`, read as the sender reads its numbers.
template <typename T>
bool ParseNumber(std::string_view text, T& out, T low, T high) {
  const platform::Decimal d = platform::ParseDecimal(text);
  // The range is checked in 64 bits before the cast to T, so a value too big or negative for T is
  // refused rather than wrapped. On failure `out` keeps what it had.
  if (d.status != platform::DecimalStatus::kOk || d.value < static_cast<std::int64_t>(low) ||
      d.value > static_cast<std::int64_t>(high)) {
    return false;
  }
  out = static_cast<T>(d.value);
  return true;
}

// Reads the options into `o`; on a usage error returns the one line that says what was wrong.
std::optional<std::string> ParseOptions(const std::vector<std::string_view>& args, Options& o) {
  // Ties an option's name and bounds to the variable it fills, so that one lookup serves all the
  // numeric options. A new one needs a Numeric, a row below and a line in the usage text.
  struct Target {
    const Numeric& option;
    long* value;
  };
  // Parsed as a long like the others, since the table holds long pointers; it is narrowed into
  // o.port once the loop has ended.
  long port = 0;
  const Target numeric[] = {
      {kPort, &port},
      {kCount, &o.count},
      {kStreams, &o.streams},
      {kTimeout, &o.timeout},
      {kLifetime, &o.lifetime},
      {kBudget, &o.budget_mib},
      {kStopLimit, &o.stop_limit},
  };
  // Index 0 is the program's name. An option given twice takes its last value, as each simply
  // overwrites its target.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on after --help and --version, so a mistake later on the line still gives a
      // usage error instead of the help.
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
    if (a == "--journal") {
      // Refused while parsing, so a build without the journal says so before any socket is opened.
      if (!receiver::HaveServiceManager()) {
        return std::string("--journal: this build has no journal (built without libsystemd)");
      }
      o.journal = true;
      continue;
    }
    // Stays null for --dump, which is handled apart because it also takes a word and fills a
    // std::size_t.
    const Target* option = nullptr;
    for (const Target& n : numeric) {
      if (a == n.option.name) option = &n;
    }
    if (option == nullptr && a != "--dump") {
      return "unknown option \"" + receiver::TerminalText(a) + "\"";
    }
    // From here `a` is one of the known names, so it is printed as it is; values and unknown
    // options are the user's text and go through TerminalText.
    if (i + 1 == args.size()) return std::string(a) + " needs a value";
    // The next argument is taken as the value whatever it looks like: "--count --json" complains
    // that "--json" is not a whole number.
    const std::string_view value = args[++i];
    if (option == nullptr) {
      if (value == "all") {
        // kShowAll is the largest std::size_t; the forms cut with substr(0, shown), which clamps
        // to the stream's length.
        o.shown = receiver::kShowAll;
      } else if (!ParseNumber<std::size_t>(value, o.shown, 0, kMostShown)) {
        return "--dump: \"" + receiver::TerminalText(value) +
               "\" is neither \"all\" nor a whole number from 0 to " + std::to_string(kMostShown);
      }
      continue;
    }
    if (!ParseNumber<long>(value, *option->value, option->option.low, option->option.high)) {
      return std::string(a) + ": \"" + receiver::TerminalText(value) +
             "\" is not a whole number from " + std::to_string(option->option.low) + " to " +
             std::to_string(option->option.high);
    }
  }
  // Checked after the loop, so the order of the two options does not matter.
  if (o.json && o.journal) return std::string("--json and --journal exclude each other");
  o.port = static_cast<std::uint16_t>(port);
  return std::nullopt;
}

// The receiver must learn that its output has gone, not die of it; SIGINT, SIGTERM and SIGHUP
// (its terminal closed) wait for the server, which stops on them; a closed standard output
// would be the first socket opened.
platform::StandardDescriptors SetProcessPolicy() {
  // Comes first because a new descriptor takes the lowest free number; the result tells Run
  // whether standard output was closed at the start.
  const platform::StandardDescriptors closed = platform::KeepStandardDescriptorsOpen();
  platform::IgnoreSignal(platform::Signal::kBrokenPipe);
  // A new thread inherits the signal mask of the one that creates it, so blocking here, before the
  // server runs, covers threads started later. A signal that arrives before the server reads its
  // signal descriptor stays pending.
  platform::BlockSignal(platform::Signal::kInterrupt);
  platform::BlockSignal(platform::Signal::kTerminate);
  platform::BlockSignal(platform::Signal::kHangUp);
  platform::RaiseOpenFileLimit();
  platform::MapLargeAllocations();
  return closed;
}

// Ends the process at once with `status`, whatever other threads are doing: for when output
// cannot be written and waiting for it would never end.
[[noreturn]] void ExitNow(int status) { _exit(status); }

// Returns the status 1 so that callers can write "return Fail(...)". The result of the write is
// dropped, as there is nowhere left to report it.
int Fail(const std::string& text) {
  (void)platform::WriteAll(platform::kStderr, "ostrelle-recv: " + text + "\n");
  return 1;
}

[[noreturn]] void StopAtOnce(const std::string& why, const receiver::Served& served,
                             const receiver::OutputQueue& output) {
  // Counts with their nouns, one or many.
  const auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  (void)platform::WriteAll(platform::kStderr,
                           "ostrelle-recv: " + why + "; " +
                               count(served.unread, "stream", "streams") + " not read, " +
                               count(output.PendingTexts(), "report", "reports") + " (" +
                               count(output.Pending(), "byte", "bytes") + ") not written\n");
  ExitNow(1);
}

// The status the way the serving ended gives; what cannot finish ends the process at once, as
// the output may never take what it holds.
int Finish(const receiver::Served& served, const receiver::OutputQueue& output,
           const receiver::Limits& limits, std::string_view sink) {
  // Reported whatever the ending was, and without effect on the status: a stop that finished still
  // returns 0.
  if (served.unsent > 0) {
    (void)platform::WriteAll(platform::kStderr,
                             "ostrelle-recv: the service manager took nothing for " +
                                 Seconds(receiver::kLastWords) + " s; " +
                                 std::to_string(served.unsent) + " messages to it not sent\n");
  }
  switch (served.ending) {
    case receiver::Ending::kDone:
    case receiver::Ending::kSignalled:
      return 0;
    case receiver::Ending::kOutputFailed:
      // Unlike the endings below, this one returns, so Run's locals are destroyed in the ordinary
      // way.
      return Fail(std::string(sink) + ": " + output.Failed().text);
    case receiver::Ending::kError:
      // StopAtOnce does not return, so this case and those after it need no break and cannot fall
      // through.
      StopAtOnce(served.err.text, served, output);
    case receiver::Ending::kSecondSignal:
      StopAtOnce("stopped at once by a second signal", served, output);
    case receiver::Ending::kStalled:
      StopAtOnce(
          std::string(sink) + " took nothing for " + Seconds(limits.stall) + " s while stopping",
          served, output);
    case receiver::Ending::kCeiling:
      StopAtOnce("the stop did not finish within " + Seconds(limits.stop_limit) + " s", served,
                 output);
  }
  // Each case above returns or ends the process; this gives a failure status for a value outside
  // them.
  return 1;
}

int Run(int argc, char** argv) {
  if (SetProcessPolicy().out_closed) {
    (void)platform::WriteAll(platform::kStderr, "ostrelle-recv: standard output is closed\n");
    return 2;
  }
  const std::vector<std::string_view> args(argv, argv + argc);
  Options o;
  if (auto usage_error = ParseOptions(args, o)) {
    (void)platform::WriteAll(platform::kStderr,
                             "ostrelle-recv: " + *usage_error + "\n" + std::string(kUsageLine));
    return 2;
  }
  if (o.help || o.version) {
    const std::string text = o.help ? std::string(kUsageLine) + UsageText()
                                    : "ostrelle-recv " + std::string(kVersion) + "\n";
    const platform::Error err = platform::WriteAll(platform::kStdout, text);
    return err ? Fail("standard output: " + err.text) : 0;
  }

  if (o.journal) {
    // With no journal to take them, entries would vanish with a report of success.
    if (const platform::Error journal_err = receiver::JournalReachable()) {
      return Fail("journal: " + journal_err.text);
    }
  }
  auto [passed, passed_err] = receiver::PassedDescriptors(receiver::StoredName);
  if (passed_err) return Fail(passed_err.text);
  auto [server, err] = passed.listener.valid() ? receiver::Inherit(std::move(passed.listener))
                                               : receiver::Listen("127.0.0.1", o.port);
  if (err) return Fail(err.text);
  receiver::FromStore left = receiver::SortStored(std::move(passed.stored));
  // Under a service manager, each connection is kept in its store until its report is out, so
  // that a receiver that dies loses none; without one, what the last instance left is served
  // all the same.
  receiver::Notifier notifier = receiver::Notifier::Open();
  std::unique_ptr<receiver::Store> store;
  std::vector<receiver::Kept> adopted;
  if (notifier.active()) {
    auto [opened, store_err] = receiver::Store::Open(std::move(left.table), notifier);
    if (store_err) {
      (void)platform::WriteAll(
          platform::kStderr,
          "ostrelle-recv: connections are not kept across a crash: " + store_err.text + "\n");
    }
    store = std::move(opened);
  }
  const auto now = std::chrono::steady_clock::now();
  if (store) {
    adopted = store->Adopt(std::move(left.streams), now);
  } else {
    for (auto& [id, fd] : left.streams) {
      adopted.push_back({id, std::move(fd), receiver::AdoptionOf(nullptr, now)});
    }
  }
  // Under --json standard output holds JSON lines only: the port goes to standard error.
  const int status = o.json ? platform::kStderr : platform::kStdout;
  const platform::Error out_err =
      platform::WriteAll(status, "listening on 127.0.0.1:" + std::to_string(server.port) + "\n");
  if (out_err) {
    return Fail(std::string(o.json ? "standard error: " : "standard output: ") + out_err.text);
  }
  notifier.Send("READY=1");
  receiver::ServeOptions serve;
  serve.limits.idle = std::chrono::seconds(o.timeout);
  serve.limits.lifetime = std::chrono::seconds(o.lifetime);
  serve.limits.budget = static_cast<std::size_t>(o.budget_mib) << 20;
  serve.limits.stop_limit = std::chrono::seconds(o.stop_limit);
  if (store) {
    serve.limits.most_kept = receiver::kMostKept;
    serve.limits.most_unstored = receiver::kMostUnstored;
  }
  serve.store = store.get();
  serve.notifier = &notifier;
  // The cuts' reasons name the limits the loop applies, as they were set above.
  receiver::ReportSettings reports;
  reports.form = o.journal ? receiver::Form::kJournal
                 : o.json  ? receiver::Form::kJson
                           : receiver::Form::kText;
  reports.shown = o.shown;
  reports.stream_limit = serve.limits.stream_limit;
  reports.idle = std::chrono::duration_cast<std::chrono::seconds>(serve.limits.idle);
  reports.lifetime = std::chrono::duration_cast<std::chrono::seconds>(serve.limits.lifetime);
  reports.budget_mib = serve.limits.budget >> 20;
  const std::string_view sink = o.journal ? "journal" : "standard output";
  // A journal that refuses an entry for a while holds the receiver back, as a stalled reader
  // does; a standard output that fails has gone for good.
  receiver::OutputQueue output =
      o.journal
          ? receiver::OutputQueue(receiver::SendJournal, receiver::OutputQueue::OnFailure::kRetry)
          : receiver::OutputQueue(platform::kStdout);
  receiver::Reports reporting(reports, output, o.count, o.streams);
  const receiver::Served served =
      receiver::Serve(server, serve, output, reporting, std::move(adopted));
  return Finish(served, output, serve.limits, sink);
}

}  // namespace

int main(int argc, char** argv) {
  // The last resort: what runs out of memory where no stream can be cut for it ends the
  // receiver with a word and status 1, never an abort.
  try {
    // When an exception reaches the handler, Run's locals, the output queue and the store among
    // them, have already been destroyed by unwinding.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    (void)platform::WriteAll(platform::kStderr,
                             std::string("ostrelle-recv: stopped: ") + e.what() + "\n");
    ExitNow(1);
  }
}
