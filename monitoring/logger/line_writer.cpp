#include "monitoring/logger/line_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace logger {

std::string Timestamp(const platform::LocalTime& t, bool microseconds) {
  char buf[64];
  const int n = microseconds
                    ? std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06d ", t.year,
                                    t.month, t.day, t.hour, t.minute, t.second, t.microsecond)
                    : std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.year,
                                    t.month, t.day, t.hour, t.minute, t.second);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

namespace {

void AppendWithVsnprintf(std::string& out, const char* format, va_list args) OSTRELLE_PRINTF(2, 0);
void AppendWithVsnprintf(std::string& out, const char* format, va_list args) {
  va_list probe;
  va_copy(probe, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, probe);
  va_end(probe);
  if (n <= 0) return;
  const auto len = static_cast<std::size_t>(n);
  if (len < sizeof small) {
    out.append(small, len);
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + len + 1);
  (void)std::vsnprintf(out.data() + start, len + 1, format, args);
  out.resize(start + len);
}

}  // namespace

void AppendV(std::string& out, const char* format, va_list args) {
  // The log's own conversions, plain %s and %d, are expanded here: glibc's vsnprintf costs some
  // twenty instructions a byte once its output outgrows the buffer, as the parameter list of a
  // long argument does. Any other conversion goes to vsnprintf whole.
  const std::size_t start = out.size();
  va_list values;
  va_copy(values, args);
  bool plain = true;
  for (const char* p = format; *p != '\0' && plain; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    switch (p[1]) {
      case 's': {
        const char* text = va_arg(values, const char*);
        if (text == nullptr) text = "(null)";
        const std::size_t len = std::strlen(text);
        // Room for the rest of a line too, so its line feed never copies a long value again.
        out.reserve(out.size() + len + 64);
        out.append(text, len);
        ++p;
        break;
      }
      case 'd': {
        char digits[16];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, va_arg(values, int));
        out.append(digits, end);
        ++p;
        break;
      }
      case '%':
        out += '%';
        ++p;
        break;
      default:
        plain = false;
    }
  }
  va_end(values);
  if (plain) return;
  out.resize(start);
  AppendWithVsnprintf(out, format, args);
}

std::string FormatLine(const platform::LocalTime& t, const char* tag, const char* format,
                       va_list args) {
  std::string line = Timestamp(t, true);
  line.append(tag).append(": ");
  AppendV(line, format, args);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void LineWriter::Write(std::span<std::string_view> pieces) {
  using Kind = logger::AppendFile::Kind;
  if (kind_ == Kind::kRegular) {
    if (torn_reader_ < 0) {
      (void)platform::WriteAllPieces(output_, pieces);
      return;
    }
    // The line is made already: the lock is held for the look at the last byte and the write.
    const bool locked = logger::LockWithin(output_, kStallBound);
    if (logger::EndsInTornLine(torn_reader_, output_)) pieces[0] = "\n";
    (void)platform::WriteAllPieces(output_, pieces);
    if (locked) logger::UnlockFile(output_);
    platform::Fd(torn_reader_).Close();
    torn_reader_ = -1;
    return;
  }
  Send(pieces.subspan(1), Keeping());
}

bool LineWriter::Keeping() const {
  const auto until = patient_until_.load();
  return until == 0 || std::chrono::steady_clock::now().time_since_epoch().count() < until;
}

void LineWriter::Send(std::span<const std::string_view> lines, bool keeping) {
  using Kind = logger::AppendFile::Kind;
  const bool pipe = kind_ == Kind::kPipe;
  // After a stall, lines go only where the output takes them at once, until a FIFO has moved
  // since (its reader reads again, or another run writes): then they may wait the bound again.
  if (stalled_ && pipe && !(logger::LookAt(output_) == stalled_look_)) stalled_ = false;
  const auto bound = stalled_ ? std::chrono::milliseconds(0) : kStallBound;
  const std::chrono::steady_clock::time_point patient(
      std::chrono::steady_clock::duration(patient_until_.load()));
  // What is owed goes first: the line feed of a line cut short, and the lines kept.
  std::vector<std::string_view> owed;
  std::span<const std::string_view> all = lines;
  if (cut_line_ || !kept_.empty()) {
    try {
      owed.reserve(lines.size() + 2);
      if (cut_line_) owed.emplace_back("\n");
      if (!kept_.empty()) owed.emplace_back(kept_);
      owed.insert(owed.end(), lines.begin(), lines.end());
    } catch (const std::bad_alloc&) {
      dropped_ += LinesLeft(lines, 0);  // no memory to put them behind what is owed
      return;
    }
    all = owed;
  }
  // Another run that holds the lock while it writes is no stall: the wait goes on while the FIFO
  // moves. A run in the middle of a line holds it still.
  // The lock's wait and the write together: the write's bound counts on from the last
  // movement the wait saw.
  std::chrono::steady_clock::time_point since{};
  if (pipe && !holding_ && !logger::LockWhileMoving(output_, bound, patient, &since)) {
    stalled_ = true;
    stalled_look_ = logger::LookAt(output_);
    if (keeping && Keep(all, 0)) return;
    const std::size_t lost = LinesLeft(all, 0);
    dropped_ += lost;
    dropped_for_lock_ += lost;
    kept_.clear();
    return;
  }
  const auto result = logger::WriteAllPiecesWithin(output_, all, bound, pipe, patient, since);
  stalled_ = result.stalled;
  if (!result.stalled) {
    kept_.clear();
    cut_line_ = false;
    holding_ = false;
  } else {
    if (pipe) stalled_look_ = logger::LookAt(output_);
    // Whether the output now ends in the middle of a line: that line's line feed is owed.
    const bool mid_line =
        result.written > 0 ? !EndsAtLine(all, result.written) : cut_line_ || holding_;
    if (keeping && Keep(all, result.written)) {
      cut_line_ = false;
      holding_ = pipe && mid_line;
    } else {
      // A line cut short still appears, ended later: it is not counted as dropped.
      dropped_ += LinesLeft(all, result.written) - (mid_line ? 1 : 0);
      kept_.clear();
      cut_line_ = mid_line;
      holding_ = pipe && mid_line;
    }
  }
  if (pipe && !holding_) logger::UnlockFile(output_);
}

bool LineWriter::Keep(std::span<const std::string_view> all, std::size_t written) {
  try {
    std::string rest;
    for (std::string_view piece : all) {
      const std::size_t skip = std::min(written, piece.size());
      written -= skip;
      rest.append(piece.substr(skip));
    }
    kept_ = std::move(rest);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void LineWriter::Finish() {
  using Kind = logger::AppendFile::Kind;
  if (kind_ == Kind::kRegular) return;
  // The last chance: the whole bound, whatever stalled before.
  stalled_ = false;
  if (cut_line_ || !kept_.empty()) Send({}, false);
  if (holding_) logger::UnlockFile(output_);
  holding_ = false;
}

void LineWriter::Print(const char* tag, const char* format, va_list args) {
  std::string line;
  try {
    line = FormatLine(platform::Now(), tag, format, args);
  } catch (const std::bad_alloc&) {
    return;  // no memory for the line: it alone is lost
  }
  std::string_view pieces[] = {{}, line};
  Write(pieces);
}

void LineWriter::PrintPieces(const char* tag, std::span<const std::string_view> pieces) {
  const bool ends_line = !pieces.empty() && pieces.back().ends_with('\n');
  std::string head;
  std::vector<std::string_view> all;
  std::string whole;
  try {
    head = Timestamp(platform::Now(), true) + tag + ": ";
    all.reserve(pieces.size() + 3);
    all.emplace_back();
    all.push_back(head);
    all.insert(all.end(), pieces.begin(), pieces.end());
    if (!ends_line) all.emplace_back("\n");
    // More pieces than one writev takes: the line is built whole, so it still lands at once.
    if (all.size() > platform::kMaxPieces) {
      for (const std::string_view piece : all) whole.append(piece);
      all = {{}, whole};
    }
  } catch (const std::bad_alloc&) {
    return;  // no memory for the line: it alone is lost
  }
  Write(all);
}

void LineWriter::WriteLines(std::string_view lines) {
  std::string_view pieces[] = {{}, lines};
  Write(pieces);
}

bool EndsAtLine(std::span<const std::string_view> pieces, std::size_t written) {
  char last = '\n';
  for (const std::string_view piece : pieces) {
    if (written == 0) break;
    const std::size_t take = std::min(written, piece.size());
    if (take > 0) last = piece[take - 1];
    written -= take;
  }
  return last == '\n';
}

std::size_t LinesLeft(std::span<const std::string_view> pieces, std::size_t written) {
  std::size_t lines = 0;
  for (std::string_view piece : pieces) {
    const std::size_t skip = std::min(written, piece.size());
    written -= skip;
    piece.remove_prefix(skip);
    lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
  }
  return lines;
}

}  // namespace logger
