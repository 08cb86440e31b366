// Path cleaning: the result is clean, cleaning twice changes nothing, rootedness is kept, and
// the log directory of an invocation path follows the run sequence's rule.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "platform/paths.h"

namespace {

bool IsClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/" || p == ".") return true;
  if (p.back() == '/') return false;
  if (p.find("//") != std::string_view::npos) return false;
  const bool rooted = p.front() == '/';
  if (rooted) p.remove_prefix(1);
  bool only_dotdot_so_far = true;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    if (part == ".") return false;
    if (part == "..") {
      // Allowed only at the front of a relative path.
      if (rooted || !only_dotdot_so_far) return false;
    } else {
      only_dotdot_so_far = false;
    }
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.find('\0') != std::string_view::npos) return 0;  // no path holds a NUL

  const std::string clean = platform::Clean(in);
  FUZZ_CHECK(IsClean(clean));
  FUZZ_CHECK(platform::Clean(clean) == clean);
  FUZZ_CHECK((clean.front() == '/') == (!in.empty() && in.front() == '/'));

  const std::string dir = platform::Dir(in);
  FUZZ_CHECK(IsClean(dir));
  const std::size_t slash = in.rfind('/');
  if (slash == std::string_view::npos) {
    FUZZ_CHECK(dir == ".");
  } else {
    FUZZ_CHECK(dir == platform::Clean(in.substr(0, slash + 1)));
    FUZZ_CHECK((dir.front() == '/') == (in.front() == '/'));
  }
  if (!dir.empty() && dir.front() == '/') {
    const auto [abs, err] = platform::Abs(dir);
    FUZZ_CHECK(!err && abs == dir);
    FUZZ_CHECK(platform::Join(abs, "Ostrelle.log") ==
               (abs == "/" ? "/Ostrelle.log" : abs + "/Ostrelle.log"));
  }
  return 0;
}
