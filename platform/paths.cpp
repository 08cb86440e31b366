/*
 * Normalises paths as text. Dir and Join only cut or glue strings and leave the tidying to Clean;
 * Abs goes through Join for a relative path and hands an absolute one back as it came.
 */
#include "platform/paths.h"

#include <vector>

#include "platform/system.h"

namespace platform {

std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // In "a/../../b" the first ".." removes "a"; the second finds nothing to remove and is kept,
      // giving "../b", while under a root it is dropped. A kept ".." is not removed by the next
      // one, since together they climb two levels.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }

  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (const std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes the directory of "/a" come out as "/"; without it Clean would get an
  // empty path and answer ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  return Clean(joined);
}

Result<std::string> Abs(std::string_view path) {
  if (!path.empty() && path.front() == '/') return {std::string(path), {}};
  auto [wd, err] = WorkingDirectory();
  if (err) return {{}, err};
  return {Join(wd, path), {}};
}

}  // namespace platform
