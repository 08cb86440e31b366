#include "receiver/policy.h"

#include <algorithm>

namespace receiver {

Policy::Accept Policy::MayAccept(Time now, const Outside& outside, std::size_t taken) const {
  if (taking_queued_) return Accept::kYes;
  const bool room = !Stopping() && now >= retry_at_ && outside.kept < limits_.most_kept &&
                    outside.unstored < limits_.most_unstored &&
                    OwedWith(outside.output) + kConnectionOverhead <= limits_.budget;
  if (!room) return Accept::kNo;
  return taken < kAcceptBurst ? Accept::kYes : Accept::kNextRound;
}

Policy::Id Policy::Accepted(Time now) { return Adopted(now, now); }

Policy::Id Policy::Adopted(Time accepted, Time last, std::uint32_t stops) {
  const Id id = next_++;
  Connection& conn = conns_[id];
  conn.accepted = accepted;
  conn.last = last;
  conn.counted = Owed(0);
  owed_ += conn.counted;
  if (GivesUp(stops)) {
    conn.state = State::kGivenUp;
    given_up_.insert(id);
    return id;
  }
  open_.insert(id);
  by_last_.emplace(last, id);
  return id;
}

std::vector<Policy::Id> Policy::AdoptedAll(const std::vector<Left>& left) {
  std::vector<std::size_t> order(left.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&left](std::size_t a, std::size_t b) {
    return left[a].accepted < left[b].accepted;
  });
  std::vector<Id> ids(left.size());
  for (const std::size_t i : order) ids[i] = Adopted(left[i].accepted, left[i].last, left[i].stops);
  return ids;
}

std::optional<Cut> Policy::Arrived(Id id, std::size_t bytes, std::size_t memory, bool ended,
                                   Time now) {
  Connection& conn = conns_.at(id);
  owed_ -= conn.counted;
  conn.counted = std::max(Owed(bytes), kConnectionOverhead + memory);
  owed_ += conn.counted;
  if (conn.state != State::kOpen) return std::nullopt;
  // What came before the first look came before it was accepted, or, adopted, before the last
  // instance's last look: its quiet time goes on.
  if (bytes > conn.bytes && conn.probed) {
    by_last_.erase({conn.last, id});
    conn.last = now;
    by_last_.emplace(now, id);
  }
  conn.bytes = bytes;
  conn.probed = true;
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
  Connection& conn = at->second;
  owed_ -= conn.counted;
  open_.erase(id);
  by_last_.erase({conn.last, id});
  finished_.erase(id);
  given_up_.erase(id);
  conns_.erase(at);
  retry_at_ = Time::min();  // a descriptor is free again
}

std::optional<Policy::Id> Policy::NextToRead(std::size_t output) const {
  if (finished_.empty()) return std::nullopt;
  const Id first = *finished_.begin();
  // Reading moves its bytes from the kernel to the receiver, where its report may take six
  // times as much: the reports waiting to be written may take the whole budget, whatever the
  // streams already accepted owe, so that those drain at the output's pace.
  if (output == 0 || output + ReportBound(conns_.at(first).bytes) <= limits_.budget) return first;
  return std::nullopt;
}

Policy::Shortage Policy::ShortFor(Time now, const Outside& outside) const {
  if (Stopping() || outside.waiting == 0) return {};
  // Room for as many of the waiting as one round takes.
  const std::size_t wanted = std::min(outside.waiting, kAcceptBurst);
  Shortage shortage;
  if (now < retry_at_) shortage.cuts = wanted;
  if (outside.kept + wanted > limits_.most_kept) {
    shortage.cuts = std::max(shortage.cuts, outside.kept + wanted - limits_.most_kept);
  }
  if (OwedWith(outside.output) + wanted * kConnectionOverhead > limits_.budget) {
    shortage.budget = true;
    shortage.cuts = std::max<std::size_t>(shortage.cuts, 1);
  }
  return shortage;
}

// Quiet for long enough and still within its lifetime (else that cut is due already).
bool Policy::Cuttable(Id id, Time now, std::chrono::milliseconds quiet) const {
  const Connection& conn = conns_.at(id);
  return conn.last + quiet <= now && conn.accepted + limits_.lifetime > now;
}

std::vector<std::pair<Policy::Id, Cut>> Policy::Due(Time now, const Outside& outside) const {
  std::vector<std::pair<Id, Cut>> due;
  for (const Id id : given_up_) due.emplace_back(id, Cut::kGivenUp);
  if (Stopping() && now >= stop_began_ + limits_.grace) {
    for (const Id id : open_) due.emplace_back(id, Cut::kStopped);
    return due;
  }
  for (const Id id : open_) {
    if (conns_.at(id).accepted + limits_.lifetime > now) break;
    due.emplace_back(id, Cut::kLifetime);
  }
  const Shortage shortage = ShortFor(now, outside);
  if (shortage.cuts == 0) return due;
  // The quietest first: by the budget, until what is owed leaves room for the waiting; by
  // count, as many as are short.
  std::size_t owed = OwedWith(outside.output);
  for (const auto& [id, cut] : due) owed -= conns_.at(id).counted;
  const std::size_t wanted = std::min(outside.waiting, kAcceptBurst);
  std::size_t cuts = 0;
  const auto quiet = QuietFor(shortage);
  for (const auto& [last, id] : by_last_) {
    if (last + quiet > now) break;
    const bool budget_short =
        shortage.budget && owed + wanted * kConnectionOverhead > limits_.budget;
    if (!budget_short && cuts >= shortage.cuts) break;
    if (!Cuttable(id, now, quiet)) continue;
    due.emplace_back(id, shortage.budget ? Cut::kBudget : Cut::kIdle);
    owed -= conns_.at(id).counted;
    ++cuts;
  }
  return due;
}

Policy::Time Policy::Deadline(Time now, const Outside& outside) const {
  if (!given_up_.empty()) return now;
  Time deadline = Time::max();
  if (Stopping()) {
    deadline = stop_began_ + limits_.stop_limit;
    if (!open_.empty()) deadline = std::min(deadline, stop_began_ + limits_.grace);
  }
  if (!open_.empty()) {
    deadline = std::min(deadline, conns_.at(*open_.begin()).accepted + limits_.lifetime);
  }
  if (now < retry_at_) deadline = std::min(deadline, retry_at_);
  if (const Shortage shortage = ShortFor(now, outside); shortage.cuts > 0 && !by_last_.empty()) {
    // The next stream to become quiet enough to be cut.
    const Time quiet = by_last_.begin()->first + QuietFor(shortage);
    deadline = std::min(deadline, std::max(quiet, now));
  }
  return deadline;
}

void Policy::Stop(Time now, bool take_queued) {
  if (Stopping()) return;
  stop_began_ = now;
  taking_queued_ = take_queued;
}

StopVerdict Policy::StopCheck(Time now, Time progress) const {
  if (!Stopping()) return StopVerdict::kGoOn;
  if (now >= stop_began_ + limits_.stop_limit) return StopVerdict::kCeiling;
  if (now >= std::max(progress, stop_began_) + limits_.stall) return StopVerdict::kStalled;
  return StopVerdict::kGoOn;
}

bool Policy::ExtendNow(Time now, Time told, Time progress) const {
  if (!Stopping()) return false;
  if (told != Time::min() && now < told + kExtendEvery) return false;
  return now < progress + kExtendEvery;
}

std::chrono::milliseconds Policy::ExtendBy(Time now) const {
  const auto to_ceiling = std::chrono::ceil<std::chrono::milliseconds>(
      stop_began_ + limits_.stop_limit - std::min(now, stop_began_ + limits_.stop_limit));
  return std::min(limits_.stall, to_ceiling) + kExtendMargin;
}

}  // namespace receiver
