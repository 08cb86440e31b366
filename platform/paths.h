// Paths: lexical cleaning, directory part and joining, which never touch the file system, and
// the absolute form of a path against the working directory.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// The shortest lexically equal path: one "/" between elements, no "." elements, "name/.."
// pairs removed, ".." directly under the root removed, no trailing "/" except for the root.
// An empty result is ".".
std::string Clean(std::string_view path);

// Everything up to and including the last "/", cleaned; "." when there is no "/".
std::string Dir(std::string_view path);

// Clean(a + "/" + b).
std::string Join(std::string_view a, std::string_view b);

// `path` when it begins with "/"; otherwise Join(WorkingDirectory(), path). Only a relative
// path asks for the working directory, so only a relative path can fail.
Result<std::string> Abs(std::string_view path);

}  // namespace platform
