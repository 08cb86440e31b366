// The process-wide log: time-stamped "INF"/"ERR" message lines and hex dumps appended to one
// file, in the run's order, by a thread of the log's own, so that a log that waits (a lock
// another run holds, a FIFO nobody reads, a terminal on hold) never holds the event up. Until
// StartLog succeeds, after it fails, and after FinishBy, every logging call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "monitoring/logger/line_writer.h"
#include "platform/error.h"

namespace logger {

// Opens `filename` for appending (creating it), turns logging on and starts the log's thread;
// where no thread can be had, the calls below write what the log takes at once and keep the
// rest for CatchUp. On failure prints the error text on standard output, turns logging off and
// returns the error. The caller owns the returned descriptor and closes it after FinishBy.
platform::Result<platform::Fd> StartLog(const std::string& filename);

// Logs to `fd`, a descriptor the caller keeps open and that takes whatever it is given (as a
// regular file does), as StartLog does to the file it opens: for a test that watches each write.
void StartLogOn(int fd);

// One message line: time stamp, "INF: " or "ERR: ", the expansion of `format`, a line feed. The
// time is the call's; the line is written later, in order.
void LogInf(const char* format, ...) OSTRELLE_PRINTF(1, 2);
void LogErr(const char* format, ...) OSTRELLE_PRINTF(1, 2);

// An "INF" message line followed by the dump lines of the first `size` bytes of `Data`, in one
// write, so that no other line comes between them; without the memory for that, in pieces of
// whole lines. REQUIRES: size <= Data.size().
void HexDumpInf(std::span<const std::uint8_t> Data, std::int64_t size, const char* format, ...)
    OSTRELLE_PRINTF(3, 4);
// The same for all of `head` followed by all of `tail`, dumped as one block. `tail` is not copied:
// REQUIRES: its bytes last until FinishBy (the argument vector's do).
void HexDumpInf(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                const char* format, ...) OSTRELLE_PRINTF(3, 4);

// An "INF" or "ERR" message line whose text is `pieces` one after the other, written with one
// writev and never copied whole, so that a line of long values needs no memory of its own.
// REQUIRES: the pieces' bytes last until FinishBy (the argument vector's and literals do).
void LogInfPieces(std::span<const std::string_view> pieces);
void LogErrPieces(std::span<const std::string_view> pieces);

// Where the log has no thread, writes what it still holds, waiting for the log until `until`:
// the second before the close, when the run waits anyway. Else does nothing.
void CatchUp(std::chrono::steady_clock::time_point until);

// The run's end: waits until every line is written, waiting for the log until `deadline`; what
// it has not taken then is dropped and counted, a line cut short in a FIFO marked for the next
// run to end, and logging turned off. Only a write the kernel does not interrupt (a regular file
// on a stuck file system) holds it past `deadline`.
void FinishBy(std::chrono::steady_clock::time_point deadline);

// Writes `text`, whole lines, to standard output or error (`fd`), within kStandardBound: a
// stream that takes nothing for that long loses them, and they count as dropped.
void WriteStandard(int fd, std::string_view text);

// The lines the log and the standard streams have dropped so far.
std::size_t DroppedLines();

// One line on standard error counting the dropped lines, when there are any: the run's last
// act, so that a caller learns what its log is missing.
void ReportDropped();

// One line of the local date and time to the second and `text` on standard error, for the one
// failure that comes before the log can exist.
void PrintFatal(const std::string& text);

}  // namespace logger
