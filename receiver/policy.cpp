#include "receiver/policy.h"

#include <algorithm>

namespace receiver {

bool Policy::MayAccept(std::size_t output, std::size_t kept) const {
  if (kept >= limits_.most_kept) return false;
  // What taking one more adds: its overhead. Its bytes lie in the kernel whether it waits in
  // the listen queue or is taken, so they do not hold accepting back (an event queued behind a
  // flood would wait for it); the flood rule cuts them instead.
  return !Stopping() && conns_.size() * kConnectionOverhead + output < limits_.budget;
}

Policy::Id Policy::Accepted(Time now) { return Adopted(now, now); }

Policy::Id Policy::Adopted(Time accepted, Time last) {
  const Id id = next_++;
  Conn& conn = conns_[id];
  conn.accepted = accepted;
  conn.last = last;
  conn.counted = kConnectionOverhead;
  held_ += conn.counted;
  open_.insert(id);
  by_last_.emplace(last, id);
  return id;
}

std::optional<Cut> Policy::Arrived(Id id, std::size_t bytes, std::size_t memory, bool ended,
                                   Time now) {
  Conn& conn = conns_.at(id);
  held_ -= conn.counted;
  conn.counted = kConnectionOverhead + std::max(bytes, memory);
  held_ += conn.counted;
  if (conn.state == State::kFinished) return std::nullopt;
  if (bytes > conn.bytes) {
    by_last_.erase({conn.last, id});
    conn.last = now;
    by_last_.emplace(now, id);
  }
  conn.bytes = bytes;
  if (bytes > limits_.stream_limit) return Cut::kLimit;
  if (ended) {
    conn.state = State::kFinished;
    open_.erase(id);
    by_last_.erase({conn.last, id});
    finished_.insert(id);
  }
  return std::nullopt;
}

void Policy::Removed(Id id) {
  const auto at = conns_.find(id);
  if (at == conns_.end()) return;
  Conn& conn = at->second;
  held_ -= conn.counted;
  open_.erase(id);
  by_last_.erase({conn.last, id});
  finished_.erase(id);
  conns_.erase(at);
}

std::optional<Policy::Id> Policy::NextToRead(std::size_t output) const {
  if (finished_.empty()) return std::nullopt;
  const Id first = *finished_.begin();
  // Reading moves its bytes from the kernel to the receiver, where its report may take six
  // times as much: the reports waiting to be written may take the whole budget, whatever the
  // kernel holds of the streams already accepted, so that those drain at the output's pace.
  if (output == 0 || output + ReportBound(conns_.at(first).bytes) <= limits_.budget) return first;
  return std::nullopt;
}

std::vector<std::pair<Policy::Id, Cut>> Policy::Due(Time now, std::size_t output) const {
  std::vector<std::pair<Id, Cut>> due;
  if (now >= grace_end_) {
    for (const Id id : open_) due.emplace_back(id, Cut::kStopped);
    return due;
  }
  // By the order of their last byte, so the first not due ends the look.
  for (const auto& [last, id] : by_last_) {
    if (last + limits_.idle > now) break;
    due.emplace_back(id, conns_.at(id).bytes >= limits_.stream_limit ? Cut::kLimit : Cut::kIdle);
  }
  for (const Id id : open_) {
    if (conns_.at(id).accepted + limits_.lifetime > now) break;
    if (std::none_of(due.begin(), due.end(), [id](const auto& d) { return d.first == id; })) {
      due.emplace_back(id, Cut::kLifetime);
    }
  }
  // Frees what is held first by what is already due, then by the quietest of the rest.
  std::size_t held = Held(output);
  for (const auto& [id, cut] : due) held -= conns_.at(id).counted;
  for (const auto& [last, id] : by_last_) {
    if (held < limits_.budget || last + kFloodQuiet > now) break;
    if (last + limits_.idle <= now) continue;  // due already
    if (conns_.at(id).accepted + limits_.lifetime <= now) continue;
    due.emplace_back(id, Cut::kBudget);
    held -= conns_.at(id).counted;
  }
  return due;
}

Policy::Time Policy::Deadline(Time now, std::size_t output) const {
  Time deadline = Time::max();
  if (Stopping()) deadline = open_.empty() ? grace_end_ + kStopDrain : grace_end_;
  if (!by_last_.empty()) {
    const Time quietest = by_last_.begin()->first;
    deadline = std::min(deadline, quietest + limits_.idle);
    if (Held(output) >= limits_.budget) {
      // The flood rule's next candidate: the quietest not yet quiet for long enough.
      const Time flood = quietest + kFloodQuiet;
      deadline = std::min(deadline, flood > now ? flood : now);
    }
  }
  if (!open_.empty()) {
    deadline = std::min(deadline, conns_.at(*open_.begin()).accepted + limits_.lifetime);
  }
  return deadline;
}

void Policy::Stop(Time now) {
  if (!Stopping()) grace_end_ = now + limits_.grace;
}

}  // namespace receiver
