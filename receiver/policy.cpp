#include "receiver/policy.h"

#include <algorithm>

namespace receiver {

bool Policy::MayAccept(Time now, const Outside& outside) const {
  if (taking_queued_) return true;
  return !Stopping() && !stop_asked_ && now >= retry_at_ && outside.kept < limits_.most_kept &&
         outside.unstored < limits_.most_unstored && OwedWith(outside.output) <= limits_.budget;
}

std::size_t Policy::PlanAccept(Time now, const Outside& outside) {
  if (looked_) {
    per_accepted_ = std::max(ReportBound(0), looks_owed_);
    looks_owed_ = 0;
    looked_ = false;
  }
  if (taking_queued_) return std::numeric_limits<std::size_t>::max();
  if (!MayAccept(now, outside)) return 0;
  std::size_t take = std::min(
      {kAcceptBurst, limits_.most_kept - outside.kept, limits_.most_unstored - outside.unstored});
  // Each taken may have ended already and owe its report: what the last ones did tells how much.
  const std::size_t room = limits_.budget - OwedWith(outside.output);
  return std::min(take, room / per_accepted_ + 1);
}

Policy::Id Policy::Accepted(Time now) { return Adopted(now, now); }

Policy::Id Policy::Adopted(Time accepted, Time last, std::uint32_t stops) {
  const Id id = next_++;
  Connection& conn = conns_[id];
  conn.accepted = accepted;
  conn.last = last;
  conn.counted = HeldBy(0, 0);
  held_ += conn.counted;
  if (GivesUp(stops)) {
    conn.state = State::kGivenUp;
    given_up_.insert(id);
    return id;
  }
  open_.insert(id);
  by_quiet_.emplace(QuietFrom(conn), id);
  return id;
}

std::vector<Policy::Id> Policy::AdoptedAll(const std::vector<AdoptedTimes>& left) {
  std::vector<std::size_t> order(left.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&left](std::size_t a, std::size_t b) {
    return left[a].accepted < left[b].accepted;
  });
  std::vector<Id> ids(left.size());
  for (const std::size_t i : order) ids[i] = Adopted(left[i].accepted, left[i].last, left[i].stops);
  return ids;
}

// Moves `id` in the quiet order to its new times; one held back is in none.
void Policy::Requiet(Id id, Connection& conn, Time last, Time room_at) {
  if (!conn.held) by_quiet_.erase({QuietFrom(conn), id});
  conn.last = last;
  conn.room_at = room_at;
  if (!conn.held) by_quiet_.emplace(QuietFrom(conn), id);
}

std::optional<Cut> Policy::Arrived(Id id, const Look& look, Time now) {
  Connection& conn = conns_.at(id);
  if (conn.state != State::kOpen) return std::nullopt;
  held_ -= conn.counted;
  in_memory_ -= conn.in_memory;
  conn.in_memory = look.in_memory;
  in_memory_ += conn.in_memory;
  if (conn.in_memory > 0) holders_.insert(id);
  conn.counted = HeldBy(look.memory, look.in_memory);
  held_ += conn.counted;
  if (look.last) {
    // The kernel's clock: what came while it waited in the listen queue, or before the last
    // instance's last look, counts from when it came.
    Requiet(id, conn, std::min(*look.last, now), conn.room_at);
  } else if (look.bytes > conn.bytes && conn.probed) {
    // Without it, what came before the first look came before it was accepted, or, adopted,
    // before the last instance's last look: its quiet time goes on.
    Requiet(id, conn, now, conn.room_at);
  }
  if (!conn.probed) {
    looked_ = true;
    if (look.ended) looks_owed_ = std::max(looks_owed_, Owed(look.bytes));
  }
  conn.bytes = look.bytes;
  conn.probed = true;
  if (look.bytes > limits_.stream_limit) return Cut::kLimit;
  if (look.ended) {
    if (conn.held) {
      held_back_.erase(id);
      conn.held = false;
    } else {
      by_quiet_.erase({QuietFrom(conn), id});
    }
    conn.state = State::kFinished;
    open_.erase(id);
    held_ -= conn.counted;
    in_memory_ -= conn.in_memory;
    holders_.erase(id);
    conn.counted = Owed(look.bytes);
    owed_ += conn.counted;
    finished_.insert(id);
  }
  return std::nullopt;
}

Room Policy::Grant(Id id, Room needs, std::size_t unread, std::size_t output, Time now) {
  Connection& conn = conns_.at(id);
  if (conn.state != State::kOpen) return Room::kEnough;
  Room granted = Room::kEnough;
  if (needs == Room::kRaise && HeldWith(output) + unread <= limits_.budget) {
    granted = Room::kRaise;
  } else if (needs != Room::kEnough) {
    granted = MayRead(id, unread, InMemoryWith(output)) ? Room::kDrain : Room::kHold;
  }
  if (granted == Room::kHold) {
    if (!conn.held) {
      by_quiet_.erase({QuietFrom(conn), id});
      conn.held = true;
      held_back_.insert(id);
    }
    conn.wanted = unread;
    return granted;
  }
  if (conn.held) {
    conn.held = false;
    held_back_.erase(id);
    conn.room_at = now;
    by_quiet_.emplace(QuietFrom(conn), id);
  } else if (granted != Room::kEnough) {
    Requiet(id, conn, conn.last, now);
  }
  return granted;
}

std::vector<Policy::Id> Policy::HeldWithRoom(std::size_t output) const {
  // As Grant judges them, each one named counting those before it: the first holder, which
  // always moves, then the rest in order while they fit.
  std::vector<Id> ids;
  std::size_t in_memory = InMemoryWith(output);
  const Id head = holders_.empty() ? next_ : *holders_.begin();
  if (const auto at = held_back_.find(head); at != held_back_.end()) {
    ids.push_back(head);
    in_memory += conns_.at(head).wanted;
  }
  for (const Id id : held_back_) {
    if (id == head) continue;
    const Connection& conn = conns_.at(id);
    if (ids.size() == kAcceptBurst || !MayRead(id, conn.wanted, in_memory)) break;
    ids.push_back(id);
    in_memory += conn.wanted;
  }
  return ids;
}

// Within the budget, or the first accepted of those that hold memory (any, while none does and
// nothing else is held), so that one always moves and none waits on another's half.
bool Policy::MayRead(Id id, std::size_t takes, std::size_t in_memory) const {
  if (in_memory + takes <= limits_.budget) return true;
  return holders_.empty() ? in_memory == 0 : *holders_.begin() == id;
}

void Policy::Removed(Id id, bool freed) {
  const auto at = conns_.find(id);
  if (at == conns_.end()) return;
  Connection& conn = at->second;
  if (conn.state == State::kFinished) {
    owed_ -= conn.counted;
  } else {
    held_ -= conn.counted;
    in_memory_ -= conn.in_memory;
  }
  open_.erase(id);
  by_quiet_.erase({QuietFrom(conn), id});
  held_back_.erase(id);
  holders_.erase(id);
  finished_.erase(id);
  given_up_.erase(id);
  conns_.erase(at);
  if (freed) retry_at_ = Time::min();  // a descriptor is free again
}

Policy::ReadPlan Policy::PlanRead(std::size_t output) const {
  // Reading moves its bytes from the kernel to the receiver, where its report may take six
  // times as much: the reports waiting to be written may take the whole budget, whatever the
  // streams already accepted owe, so that those drain at the output's pace.
  ReadPlan plan;
  for (const Id id : finished_) {
    const std::size_t report = ReportBound(conns_.at(id).bytes);
    if (plan.read.size() == kReadBurst || (output > 0 && output + report > limits_.budget)) break;
    plan.read.push_back(id);
    output += report;
  }
  return plan;
}

std::size_t Policy::ShortFor(Time now, const Outside& outside) const {
  if (Stopping() || outside.waiting == 0) return 0;
  // Room for as many of the waiting as one round takes.
  const std::size_t wanted = std::min(outside.waiting, kAcceptBurst);
  std::size_t cuts = now < retry_at_ ? wanted : 0;
  if (outside.kept + wanted > limits_.most_kept) {
    cuts = std::max(cuts, outside.kept + wanted - limits_.most_kept);
  }
  return cuts;
}

std::vector<std::pair<Policy::Id, Cut>> Policy::Due(Time now, const Outside& outside) const {
  std::vector<std::pair<Id, Cut>> due;
  for (const Id id : given_up_) due.emplace_back(id, Cut::kGivenUp);
  if (Stopping() && now >= stop_began_ + limits_.grace) {
    for (const Id id : open_) due.emplace_back(id, Cut::kStopped);
    return due;
  }
  std::size_t held = HeldWith(outside.output);
  for (const Id id : open_) {
    const Connection& conn = conns_.at(id);
    if (WithinLifetime(conn, now)) break;
    due.emplace_back(id, Cut::kLifetime);
    held -= conn.counted;
  }
  // For the budget: the quietest first, then the longest open, until what is held is within it.
  std::size_t cuts = 0;
  const auto cut = [&](Id id, Cut why) {
    due.emplace_back(id, why);
    held -= conns_.at(id).counted;
    ++cuts;
  };
  // A stop's grace ends every open stream soon: none is cut for the budget meanwhile.
  const auto over = [&] { return !Stopping() && held > limits_.budget && cuts < kAcceptBurst; };
  std::set<Id> chosen;
  for (const auto& [from, id] : by_quiet_) {
    if (!over() || from + FloodQuiet() > now) break;
    if (!WithinLifetime(conns_.at(id), now)) continue;
    cut(id, Cut::kBudget);
    chosen.insert(id);
  }
  for (const Id id : open_) {
    if (!over()) break;
    const Connection& conn = conns_.at(id);
    if (!PastFloor(conn, now) || !WithinLifetime(conn, now) || chosen.contains(id)) continue;
    cut(id, Cut::kBudget);
    chosen.insert(id);
  }
  // For descriptors and the store's slots: those quiet for the idle time, as many as are short.
  const std::size_t short_by = ShortFor(now, outside);
  for (std::size_t idle_cuts = 0; const auto& [from, id] : by_quiet_) {
    if (idle_cuts >= short_by || cuts >= kAcceptBurst || from + limits_.idle > now) break;
    if (!WithinLifetime(conns_.at(id), now) || chosen.contains(id)) continue;
    cut(id, Cut::kIdle);
    ++idle_cuts;
  }
  return due;
}

Policy::Time Policy::Deadline(Time now, const Outside& outside) const {
  if (!given_up_.empty()) return now;
  Time deadline = Time::max();
  if (Stopping()) {
    deadline = std::min(stop_began_ + limits_.stop_limit, progress_ + limits_.stall);
    if (!open_.empty()) deadline = std::min(deadline, stop_began_ + limits_.grace);
    // The next word to the service manager while the stop moves.
    if (now < progress_ + kExtendEvery) {
      deadline = std::min(deadline, told_ == Time::min() ? now : told_ + kExtendEvery);
    }
  }
  if (!open_.empty()) {
    deadline = std::min(deadline, conns_.at(*open_.begin()).accepted + limits_.lifetime);
  }
  if (now < retry_at_) deadline = std::min(deadline, retry_at_);
  const auto soonest = [&](Time at) { deadline = std::min(deadline, std::max(at, now)); };
  if (!Stopping() && OverBudget(outside.output)) {
    // The next stream to become quiet enough, or open long enough, to be cut.
    if (!by_quiet_.empty()) soonest(by_quiet_.begin()->first + FloodQuiet());
    for (const Id id : open_) {
      if (const Connection& conn = conns_.at(id); !conn.held)
        soonest(FloorFrom(conn) + kBudgetFloor);
    }
  }
  if (ShortFor(now, outside) > 0 && !by_quiet_.empty()) {
    soonest(by_quiet_.begin()->first + limits_.idle);
  }
  return deadline;
}

void Policy::AskStop(bool take_queued) {
  if (stop_asked_ || Stopping()) return;
  stop_asked_ = true;
  queue_asked_ = take_queued;
}

void Policy::Stop(Time now, std::uint64_t written) {
  if (Stopping()) return;
  stop_began_ = now;
  taking_queued_ = queue_asked_;
  written_ = written;
  progress_ = now;
}

Policy::Next Policy::NextRound(Time now, bool listener_ready, const Outside& outside) const {
  const bool may = MayAccept(now, outside);
  const bool accepting_waits = listener_ready && !may;
  Next next;
  next.wake_on_output = !finished_.empty() || !held_back_.empty() || accepting_waits || Stopping();
  // Reading may have made the room that accepting lacked: the listener's edge has gone, so the
  // queue is looked at again at once. A finished stream with room is read at once: one that
  // ended before it was taken (or adopted) is never watched, so no event would come.
  if ((stop_asked_ && !Stopping()) || (listener_ready && may) ||
      !PlanRead(outside.output).read.empty() || !HeldWithRoom(outside.output).empty()) {
    next.at = now;
    return next;
  }
  next.at = Deadline(now, outside);
  return next;
}

void Policy::OutputAt(Time now, std::uint64_t written, std::size_t pending) {
  if (!Stopping() || (written == written_ && pending > 0)) return;
  written_ = written;
  progress_ = now;
}

StopPlan Policy::StopRound(Time now, std::uint64_t written, std::size_t pending) {
  if (!Stopping()) return {stop_asked_ ? StopVerdict::kBegin : StopVerdict::kGoOn, std::nullopt};
  OutputAt(now, written, pending);
  if (conns_.empty() && pending == 0) return {StopVerdict::kDone, std::nullopt};
  if (now >= stop_began_ + limits_.stop_limit) return {StopVerdict::kCeiling, std::nullopt};
  if (now >= progress_ + limits_.stall) return {StopVerdict::kStalled, std::nullopt};
  const bool moves = now < progress_ + kExtendEvery;
  if (!moves || (told_ != Time::min() && now < told_ + kExtendEvery)) return {};
  told_ = now;
  const auto to_ceiling = std::chrono::ceil<std::chrono::milliseconds>(
      stop_began_ + limits_.stop_limit - std::min(now, stop_began_ + limits_.stop_limit));
  return {StopVerdict::kGoOn, std::min(limits_.stall, to_ceiling) + kExtendMargin};
}

}  // namespace receiver
