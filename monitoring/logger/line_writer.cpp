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

LineWriter::Written LineWriter::Write(std::span<const std::string_view> block, std::size_t from,
                                      const Deadline& until) {
  using Kind = logger::AppendFile::Kind;
  std::size_t total = 0;
  for (const std::string_view piece : block) total += piece.size();
  if (from == 0 && !locked_) FollowRotation();
  const bool pipe = kind_ == Kind::kPipe;
  bool locked_here = false;
  bool owed = false;  // a line feed, for a line cut short before this block
  if (kind_ == Kind::kRegular && torn_reader_.valid()) {
    // The block is made already: the lock is held for the look at the last byte and the write.
    locked_here = LockUntil(output_, until);
    owed = EndsInTornLine(torn_reader_.get(), output_);
    torn_reader_.Close();
  } else if (pipe && !locked_) {
    if (!LockUntil(output_, until)) return {from, false, true};
    locked_ = true;
    owed = CutLineMarked(output_);
  }
  if (from == 0 && mid_line_) owed = true;
  std::vector<std::string_view> rest;
  try {
    rest.reserve(block.size() + 1);
    if (owed) rest.emplace_back("\n");
    std::size_t skip = from;
    for (std::string_view piece : block) {
      const std::size_t cut = std::min(skip, piece.size());
      skip -= cut;
      if (cut < piece.size()) rest.push_back(piece.substr(cut));
    }
  } catch (const std::bad_alloc&) {
    return {total, true, false};  // no memory to write it: the block alone is lost
  }
  if (kind_ == Kind::kRegular) {
    (void)platform::WriteAllPieces(output_, rest);
    if (locked_here) UnlockFile(output_);
    return {total, true, false};
  }
  const BoundedWrite result = WriteUntil(output_, rest, pipe, until);
  if (result.written > 0) mid_line_ = RestOf(rest, result.written).mid_line;
  const std::size_t went = result.written - (owed && result.written > 0 ? 1 : 0);
  const bool done = !result.stalled;  // all of it, or a failed write, which ends the block too
  if (pipe && done && !mid_line_) {
    UnlockFile(output_);
    locked_ = false;
  }
  return {done ? total : from + went, done, false};
}

void LineWriter::End() {
  if (kind_ == logger::AppendFile::Kind::kPipe && mid_line_) (void)MarkCutLine(output_);
  if (locked_) UnlockFile(output_);
  locked_ = false;
}

void LineWriter::FollowRotation() {
  if (path_.empty() || mid_line_) return;
  const auto now = Clock::now();
  if (now - looked_ < kLookAgain) return;
  looked_ = now;
  if (StillNamed(output_, path_)) return;
  auto [log, err] = OpenAppend(path_);
  if (err) return;  // the lines go to the moved file, which still takes them
  output_ = log.fd.get();
  kind_ = log.kind;
  torn_reader_ = std::move(log.reader);
  reopened_ = std::move(log.fd);
}

Rest RestOf(std::span<const std::string_view> pieces, std::size_t written) {
  Rest rest;
  char last = '\n';
  for (std::string_view piece : pieces) {
    const std::size_t skip = std::min(written, piece.size());
    if (skip > 0) last = piece[skip - 1];
    written -= skip;
    piece.remove_prefix(skip);
    rest.lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
  }
  rest.mid_line = last != '\n';
  return rest;
}

}  // namespace logger
