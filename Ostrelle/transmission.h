// Delivers one event to the receiver: connect, write the record and the trailing data in one
// piece, log the outcome and a dump of the bytes sent, pause a second, close.
#pragma once

#include <string>

#include "Ostrelle/event_packet.h"

namespace ostrelle {

// `address` is "127.0.0.1:" and argument 1; the trailing data is argument 7 of `args`.
// Every outcome is logged. REQUIRES: args.size() >= kMinArgs.
void sendEvent(const std::string& address, Args args);

}  // namespace ostrelle
