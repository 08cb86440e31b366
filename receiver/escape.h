// How the receiver's forms show text they did not write: the record's fields as the text form
// shows them, anything on a terminal, JSON string bodies and hex. Each escape can also be
// counted first, so that a big report is made at its exact size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace receiver {

// Such a text as the text output shows it: Cyrillic and printable ASCII as they are, a
// backslash doubled, every other character as \xNN of its byte, so that no guess is shown.
std::string FieldText(std::string_view text);

// "a b c": two upper-case hex digits per byte, separated by spaces.
std::string Hex(std::string_view bytes);
void AppendHex(std::string& out, std::string_view bytes);

// `text` safe to print on a terminal: valid UTF-8 whose control, bidirectional formatting and
// separator characters are shown as \xNN below U+0080 and \u{N} above, a backslash doubled.
std::string TerminalText(std::string_view text);
void AppendTerminalText(std::string& out, std::string_view text);
std::size_t TerminalTextSize(std::string_view text);

// The body of a JSON string literal for UTF-8 `text`: unsafe characters as \u escapes, so that
// the line is also safe to print; and the literal, quotes and all.
void AppendJsonBody(std::string& out, std::string_view text);
std::size_t JsonBodySize(std::string_view text);
std::string JsonString(std::string_view text);

}  // namespace receiver
