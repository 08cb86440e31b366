// What the receiver asks of the service manager and the journal, through libsystemd: the
// listening socket it hands over, the state it is told, and one journal entry per stream. A
// build without libsystemd has none of them, and says so.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/fd.h"

namespace receiver {

// Whether this build can take a socket, notify and write to the journal.
bool HaveServiceManager();

// The listening socket the service manager passed (the LISTEN_FDS protocol), or an invalid Fd
// when it passed none. One that is not a single listening IPv4 TCP socket is an error.
platform::Result<platform::Fd> InheritedListener();

// Tells the service manager `state` ("READY=1", "STOPPING=1"), when it asked to be told.
void Notify(const char* state);

// Whether the journal's socket takes datagrams now: without one, the journal call reports
// success and the entry is gone.
platform::Error JournalReachable();

// Writes one journal entry, framed as receiver/journal_entry.h says; a journal that cannot be
// reached is an error.
platform::Error SendJournal(std::string_view entry);

}  // namespace receiver
