// What the command line asks of the program besides an event: usage and version texts for a
// lone --help, -h or --version.
#pragma once

#include <optional>
#include <string>

#include "Ostrelle/event_packet.h"

namespace ostrelle {

// The text to print on standard output when `args` is the program name and one of --help, -h
// or --version; nothing otherwise. The run itself goes on unchanged.
std::optional<std::string> InfoRequest(Args args, std::string_view version);

}  // namespace ostrelle
