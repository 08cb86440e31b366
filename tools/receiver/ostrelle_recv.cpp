// ostrelle-recv: a stand-in event receiver that decodes and prints what senders deliver.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "platform/tcp_server.h"
#include "tools/receiver/decoder.h"

namespace {

constexpr std::string_view kUsage =
    "usage: ostrelle-recv [--port P] [--count N] [--json] [--timeout SECONDS]\n"
    "\n"
    "Listens on 127.0.0.1:P (0, the default, picks a free port), prints\n"
    "\"listening on 127.0.0.1:PORT\", then decodes each connection's stream and prints\n"
    "one event, or one \"malformed\" line with the reason and a hex dump.\n"
    "\n"
    "  --port P           port to listen on (default 0)\n"
    "  --count N          exit after N events (default: run until SIGINT or SIGTERM)\n"
    "  --json             print one JSON object per line instead of text blocks\n"
    "  --timeout SECONDS  cut a connection that sends nothing for this long (default 5)\n"
    "  --help             print this and exit\n";

struct Options {
  std::uint16_t port = 0;
  long count = 0;
  bool json = false;
  long timeout = 5;
  bool help = false;
};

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

// Returns false on a usage error.
bool ParseOptions(const std::vector<std::string_view>& args, Options& o) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--port" && has_value) {
      if (!ParseNumber<std::uint16_t>(args[++i], o.port, 0, 65535)) return false;
    } else if (a == "--count" && has_value) {
      if (!ParseNumber<long>(args[++i], o.count, 1, 1L << 40)) return false;
    } else if (a == "--timeout" && has_value) {
      if (!ParseNumber<long>(args[++i], o.timeout, 1, 3600)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void Print(std::string_view text) { (void)platform::WriteAll(platform::kStdout, text); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  Options o;
  if (!ParseOptions(args, o)) {
    (void)platform::WriteAll(platform::kStderr, kUsage);
    return 2;
  }
  if (o.help) {
    Print(kUsage);
    return 0;
  }

  auto [server, err] = platform::Listen("127.0.0.1", o.port);
  if (err) {
    (void)platform::WriteAll(platform::kStderr, "ostrelle-recv: " + err.text + "\n");
    return 1;
  }
  Print("listening on 127.0.0.1:" + std::to_string(server.port) + "\n");

  long events = 0;
  platform::ServeOptions serve;
  serve.idle = std::chrono::seconds(o.timeout);
  const platform::Error serve_err = platform::Serve(server, serve, [&](const platform::Stream& s) {
    receiver::Decoded d = receiver::Decode(s.bytes);
    if (!d.ok && s.too_long) d.reason = "longer than " + std::to_string(serve.max_bytes) + " bytes";
    if (!d.ok && s.timed_out && s.bytes.empty()) d.reason = "nothing sent before the time-out";
    if (d.ok) {
      Print(o.json ? receiver::FormatJson(s.peer, d.event) : receiver::FormatText(s.peer, d.event));
      ++events;
    } else {
      Print(o.json ? receiver::FormatMalformedJson(s.peer, d.reason, s.bytes)
                   : receiver::FormatMalformedText(s.peer, d.reason, s.bytes));
    }
    return o.count > 0 && events >= o.count;
  });
  platform::Close(server);
  if (serve_err) {
    (void)platform::WriteAll(platform::kStderr, "ostrelle-recv: " + serve_err.text + "\n");
    return 1;
  }
  return 0;
}
