#include "receiver/escape.h"

#include "wire/code_page.h"
#include "wire/hex.h"

namespace receiver {
namespace {

// Where the escapes below go: a string, or a count of the bytes they would take, so that a big
// report can be given its exact size before it is built.
struct Counter {
  std::size_t size = 0;
  Counter& operator+=(char) {
    ++size;
    return *this;
  }
  Counter& operator+=(std::string_view text) {
    size += text.size();
    return *this;
  }
};

// Two upper-case hex digits for byte `b`.
template <typename Out>
void HexPair(Out& out, std::uint8_t b) {
  out += wire::HexDigit(static_cast<std::uint8_t>(b >> 4));
  out += wire::HexDigit(b);
}

// The bytes as hex pairs separated by spaces.
template <typename Out>
void HexPairs(Out& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    HexPair(out, static_cast<std::uint8_t>(bytes[i]));
  }
}

// Invisible format characters (Unicode's category Cf) that are not bidirectional controls: a
// zero-width space or joiner, a byte order mark, an invisible operator shows as nothing, so a
// text that holds one reads as another.
bool InvisibleFormat(std::int32_t r) {
  return r == 0x00AD || (r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F ||
         (r >= 0x0890 && r <= 0x0891) || r == 0x08E2 || r == 0x180E ||
         (r >= 0x200B && r <= 0x200D) || (r >= 0x2060 && r <= 0x2064) ||
         (r >= 0x206A && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F) ||
         (r >= 0x1BCA0 && r <= 0x1BCA3) || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
         (r >= 0xE0020 && r <= 0xE007F);
}

// Characters that would move the cursor, change the terminal's state, reorder what is shown or
// hide in it: C0 and C1 controls, DEL, the bidirectional marks, embeddings, overrides and
// isolates, the line and paragraph separators, and the invisible format characters.
bool Unsafe(std::int32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || InvisibleFormat(r);
}

// `r` in upper-case hex digits, at least two.
template <typename Out>
void AppendCodePointHex(Out& out, std::uint32_t r) {
  int shift = 28;
  while (shift > 4 && (r >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += wire::HexDigit(static_cast<std::uint8_t>(r >> shift));
}

// Whether `c` is printable ASCII that no rendering escapes: neither a quote nor a backslash.
constexpr bool Plain(char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// Walks the characters of `text`: each run of plain ASCII goes to `plain` in one piece (a
// megabyte of text is one call, not a million), every other character to `each` with its code
// point, its bytes, and whether those are a valid sequence (a byte that starts none comes
// alone, as U+FFFD).
template <typename P, typename F>
void ForEachRune(std::string_view text, P&& plain, F&& each) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = pos;
    while (end < text.size() && Plain(text[end])) ++end;
    if (end > pos) {
      plain(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const wire::Rune rune = wire::DecodeRune(text, pos);
    const bool valid = !(rune.r == wire::kReplacementChar && rune.len == 1);
    each(rune.r, text.substr(pos, rune.len), valid);
    pos += rune.len;
  }
}

// The body of a JSON string literal. Unsafe characters are \u escapes, so the line is also safe
// to print; a byte that is not UTF-8 (never passed here) would become its \u00NN.
template <typename Out>
void JsonBody(Out& out, std::string_view text) {
  const auto copy = [&out](std::string_view run) { out += run; };
  ForEachRune(text, copy, [&out](std::int32_t r, std::string_view bytes, bool valid) {
    if (!valid) r = static_cast<std::uint8_t>(bytes[0]);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (!valid || Unsafe(r)) {
      // Four digits a unit: past U+FFFF, a surrogate pair.
      const auto unit = [&out](std::uint32_t u) {
        out += "\\u";
        HexPair(out, static_cast<std::uint8_t>(u >> 8));
        HexPair(out, static_cast<std::uint8_t>(u & 0xFF));
      };
      const auto code = static_cast<std::uint32_t>(r);
      if (code < 0x10000) {
        unit(code);
      } else {
        unit(0xD800 + ((code - 0x10000) >> 10));
        unit(0xDC00 + ((code - 0x10000) & 0x3FF));
      }
    } else {
      out += bytes;
    }
  });
}

// "\xNN" for a byte that has no readable form.
template <typename Out>
void ByteEscape(Out& out, std::uint8_t b) {
  out += "\\x";
  HexPair(out, b);
}

// TerminalText's escapes, appended to `out`.
template <typename Out>
void TerminalEscapes(Out& out, std::string_view text) {
  const auto copy = [&out](std::string_view run) { out += run; };
  ForEachRune(text, copy, [&out](std::int32_t r, std::string_view bytes, bool valid) {
    if (!valid || (r < 0x80 && Unsafe(r))) {
      ByteEscape(out, static_cast<std::uint8_t>(bytes[0]));
    } else if (r == '\\') {
      out += "\\\\";
    } else if (Unsafe(r)) {
      out += "\\u{";
      AppendCodePointHex(out, static_cast<std::uint32_t>(r));
      out += "}";
    } else {
      out += bytes;
    }
  });
}

// The bytes that Append(out) adds, counted by a first pass.
template <typename Append>
std::size_t Measure(Append&& append) {
  Counter counter;
  append(counter);
  return counter.size;
}

}  // namespace

std::string TerminalText(std::string_view text) {
  std::string out;
  out.reserve(Measure([text](auto& o) { TerminalEscapes(o, text); }));
  TerminalEscapes(out, text);
  return out;
}

std::string FieldText(std::string_view text) {
  std::string out;
  const auto copy = [&out](std::string_view run) { out += run; };
  ForEachRune(text, copy, [&out](std::int32_t r, std::string_view bytes, bool valid) {
    if (r == '\\') {
      out += "\\\\";
    } else if (valid && ((r >= 0x20 && r <= 0x7E) || r >= 0x100)) {
      out += bytes;
    } else {
      // A byte with no letter of its own: the sender's low-byte rule cannot be undone.
      ByteEscape(out, static_cast<std::uint8_t>(valid ? r : bytes[0]));
    }
  });
  return out;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  HexPairs(out, bytes);
  return out;
}

std::size_t TerminalTextSize(std::string_view text) {
  return Measure([text](auto& o) { TerminalEscapes(o, text); });
}

void AppendTerminalText(std::string& out, std::string_view text) { TerminalEscapes(out, text); }

std::size_t JsonBodySize(std::string_view text) {
  return Measure([text](auto& o) { JsonBody(o, text); });
}

void AppendJsonBody(std::string& out, std::string_view text) { JsonBody(out, text); }

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  JsonBody(out, text);
  return out + "\"";
}

void AppendHex(std::string& out, std::string_view bytes) { HexPairs(out, bytes); }

}  // namespace receiver
