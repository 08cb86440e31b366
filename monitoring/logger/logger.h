// The process-wide log: time-stamped "INF"/"ERR" message lines and hex dumps appended to one
// file under one lock. Until StartLog succeeds, and after it fails, every call does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "monitoring/logger/line_writer.h"
#include "platform/error.h"

namespace logger {

// Opens `filename` for appending (creating it) and turns logging on. On failure prints the error
// text on standard output, turns logging off and returns the error. The caller owns the returned
// descriptor and closes it after the last logging call. Runs once, before any other.
platform::Result<platform::Fd> StartLog(const std::string& filename);

// Logs to `fd`, a descriptor the caller keeps open, as StartLog does to the file it opens: for
// a test that watches each write itself.
void StartLogOn(int fd);

// One message line: time stamp, "INF: " or "ERR: ", the expansion of `format`, a line feed.
void LogInf(const char* format, ...) OSTRELLE_PRINTF(1, 2);
void LogErr(const char* format, ...) OSTRELLE_PRINTF(1, 2);

// An "INF" message line followed by the dump lines of the first `size` bytes of `Data`, in one
// write, so that no other line comes between them; without the memory for that, in pieces of
// whole lines. REQUIRES: size <= Data.size().
void HexDumpInf(std::span<const std::uint8_t> Data, std::int64_t size, const char* format, ...)
    OSTRELLE_PRINTF(3, 4);
// The same for all of `head` followed by all of `tail`, dumped as one block.
void HexDumpInf(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                const char* format, ...) OSTRELLE_PRINTF(3, 4);

// An "INF" or "ERR" message line whose text is `pieces` one after the other, written with one
// writev and never copied whole, so that a line of long values needs no memory of its own.
void LogInfPieces(std::span<const std::string_view> pieces);
void LogErrPieces(std::span<const std::string_view> pieces);

// From here on, lines are handed to a thread of the log's own, which writes them in order, so
// that a log that waits (another run's dump ahead of it, a FIFO's reader) never holds the caller:
// once a connection is open, its send and its close keep their times whatever the log does.
// Before each write the thread looks whether the log's path still names the open file, and opens
// it again when a rotation has moved it. Stays as it was where no thread can be had.
void WriteInBackground();
// Until `until`, the log's thread waits for a FIFO or terminal however long it takes nothing:
// the event's close comes then, and nothing else waits on the lines; after it, a line is
// dropped once its output has taken nothing for kStallBound.
void PatientUntil(std::chrono::steady_clock::time_point until);

// Waits for the thread to have written, or dropped for a stall, every line handed to it, and
// ends a line a stall cut short in a FIFO. The run's last act before it closes the log.
void FinishWriting();

// Writes `text`, whole lines, to standard output or error (`fd`), within kStallBound: a stream
// that takes nothing for that long loses them, and they count as dropped.
void WriteStandard(int fd, std::string_view text);

// The lines the log and the standard streams have dropped for a stall so far.
std::size_t DroppedLines();

// One line on standard error counting the dropped lines, when there are any: the run's last
// act, so that a caller learns what its log is missing.
void ReportDropped();

// One line of the local date and time to the second and `text` on standard error, for the one
// failure that comes before the log can exist.
void PrintFatal(const std::string& text);

}  // namespace logger
