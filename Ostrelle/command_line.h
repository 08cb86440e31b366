// The command-line contract: the argument vector, the positions of its arguments by name, the
// least count that carries an event, the usage and version texts for a lone --help, -h or
// --version, and the word for a person who gave too few arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrelle {

// The process's arguments as text; argument 0 is the invocation path.
using Args = std::span<const std::string_view>;

// Positions in the argument vector. Arguments past kExtMsg are logged and otherwise ignored.
namespace arg {
inline constexpr std::size_t kInvocation = 0;  // its directory holds the log
inline constexpr std::size_t kPort = 1;        // after "127.0.0.1:" in the receiver's address
inline constexpr std::size_t kGroup = 2;
inline constexpr std::size_t kVideo = 3;
inline constexpr std::size_t kType = 4;
inline constexpr std::size_t kParam1 = 5;
inline constexpr std::size_t kParam2 = 6;
inline constexpr std::size_t kTrailing = 7;  // sent unchanged after the record
inline constexpr std::size_t kMsg = 8;
inline constexpr std::size_t kExtMsg = 9;  // optional
}  // namespace arg

// The least number of entries in the argument vector: the program name and eight arguments.
inline constexpr std::size_t kMinArgs = arg::kMsg + 1;

// The text to print on standard output when `args` is the program name and one of --help, -h
// or --version; nothing otherwise. The run itself goes on unchanged.
std::optional<std::string> InfoRequest(Args args, std::string_view version);

// The one line for a person at a terminal after a run with too few arguments: what is missing
// (or the lone option that is not one), that nothing was sent, where the log is (or that it
// could not be opened), and --help. REQUIRES: args.size() < kMinArgs.
std::string ShortRunNotice(Args args, std::string_view log_path, bool log_opened);

}  // namespace ostrelle
