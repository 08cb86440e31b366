// A strict reader of the flat JSON objects the receiver prints, so that tests check what a JSON
// reader would decode (strings with every escape undone), not the text of the line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// A member's value: a string decoded to UTF-8, or the literal text of a number, true, false or
// null, with `is_string` telling them apart.
struct JsonValue {
  bool is_string = false;
  std::string text;
};
using JsonObject = std::map<std::string, JsonValue>;

namespace json_detail {

inline void AppendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

inline std::optional<std::uint32_t> Hex4(std::string_view s, std::size_t& at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s[at++];
    u <<= 4;
    if (c >= '0' && c <= '9') {
      u |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      u |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      u |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return u;
}

// A string literal starting at s[at] == '"'; raw control characters are refused, as JSON does.
inline std::optional<std::string> String(std::string_view s, std::size_t& at) {
  if (at >= s.size() || s[at] != '"') return std::nullopt;
  std::string out;
  for (++at; at < s.size();) {
    const char c = s[at++];
    if (c == '"') return out;
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at >= s.size()) return std::nullopt;
    const char e = s[at++];
    const std::string_view simple = "\"\\/bfnrt";
    const std::string_view meant = "\"\\/\b\f\n\r\t";
    if (const auto i = simple.find(e); i != std::string_view::npos) {
      out += meant[i];
      continue;
    }
    if (e != 'u') return std::nullopt;
    auto u = Hex4(s, at);
    if (!u) return std::nullopt;
    if (*u >= 0xD800 && *u <= 0xDBFF) {
      if (at + 2 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
      at += 2;
      const auto low = Hex4(s, at);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((*u - 0xD800) << 10) + (*low - 0xDC00);
    } else if (*u >= 0xDC00 && *u <= 0xDFFF) {
      return std::nullopt;
    }
    AppendUtf8(out, *u);
  }
  return std::nullopt;
}

}  // namespace json_detail

// The members of one flat object (no nested objects or arrays), or nothing when `line` is not
// exactly that and a line feed.
inline std::optional<JsonObject> ParseJsonLine(std::string_view line) {
  using json_detail::String;
  if (!line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  std::size_t at = 0;
  if (line.empty() || line[at++] != '{') return std::nullopt;
  JsonObject object;
  if (at < line.size() && line[at] == '}') {
    if (at + 1 != line.size()) return std::nullopt;
    return object;
  }
  for (;;) {
    const auto key = String(line, at);
    if (!key || at >= line.size() || line[at++] != ':') return std::nullopt;
    JsonValue value;
    if (at < line.size() && line[at] == '"') {
      const auto text = String(line, at);
      if (!text) return std::nullopt;
      value = {true, *text};
    } else {
      const std::size_t end = line.find_first_of(",}", at);
      if (end == std::string_view::npos) return std::nullopt;
      value.text = std::string(line.substr(at, end - at));
      at = end;
      const std::string& t = value.text;
      const bool number = !t.empty() && t.find_first_not_of("-0123456789.eE+") == std::string::npos;
      if (!number && t != "true" && t != "false" && t != "null") return std::nullopt;
    }
    if (!object.emplace(*key, value).second) return std::nullopt;  // a key twice
    if (at >= line.size()) return std::nullopt;
    const char c = line[at++];
    if (c == '}') {
      if (at != line.size()) return std::nullopt;
      return object;
    }
    if (c != ',') return std::nullopt;
  }
}

}  // namespace testing_support
