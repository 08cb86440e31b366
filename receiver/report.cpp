/*
 * Turns one stream into the text the receiver writes. Describe tries the full report first: a cut
 * stream is reported with its reason and never decoded, a whole one is decoded, and either result
 * is rendered in the form the settings choose. If memory runs out on the way, Describe makes a
 * small report from the head of the bytes instead. Both paths end in WithId, and both take cut
 * names and reasons from the one table.
 */
#include "receiver/report.h"

#include <new>

#include "receiver/journal_entry.h"

namespace receiver {
namespace {

// Each cut: its name, and its reason after "truncated: ", whose "{}" is the setting or the
// error that the cut names.
struct CutEntry {
  Cut cut;
  std::string_view name;
  std::string_view reason;
};
constexpr CutEntry kCuts[] = {
    {Cut::kLimit, "limit", "longer than {} bytes"},
    {Cut::kIdle, "time-out", "nothing more came for {} s"},
    {Cut::kError, "reset", "{}"},
    {Cut::kLifetime, "lifetime", "open for longer than {} s"},
    {Cut::kBudget, "budget", "cut to keep within the budget of {} MiB"},
    {Cut::kStopped, "stopped", "still open when the receiver stopped"},
    {Cut::kGivenUp, "given-up", "the receiver stopped twice while handling it"},
};

// Null for a cut without a row, as kNone is; CutName and CutReason then return empty, which is how
// callers see that a stream is whole.
const CutEntry* EntryOf(Cut cut) {
  for (const CutEntry& entry : kCuts) {
    if (entry.cut == cut) return &entry;
  }
  return nullptr;
}

// What fills a cut's "{}".
std::string Named(const Stream& s, const ReportSettings& settings) {
  switch (s.cut) {
    case Cut::kLimit:
      return std::to_string(settings.stream_limit);
    case Cut::kIdle:
      return std::to_string(settings.idle.count());
    case Cut::kError:
      return s.error;
    case Cut::kLifetime:
      return std::to_string(settings.lifetime.count());
    case Cut::kBudget:
      return std::to_string(settings.budget_mib);
    // The reasons of these cuts hold no "{}", so nothing is filled in for them.
    case Cut::kNone:
    case Cut::kStopped:
    case Cut::kGivenUp:
      break;
  }
  return {};
}

std::string Render(const std::string& peer, const Malformed& m, Form form) {
  switch (form) {
    case Form::kJournal:
      return JournalMalformed(peer, m);
    case Form::kJson:
      return FormatMalformedJson(peer, m);
    case Form::kText:
      break;
  }
  return FormatMalformedText(peer, m);
}

std::string Render(const std::string& peer, const DecodedEvent& e, Form form) {
  switch (form) {
    case Form::kJournal:
      return JournalEvent(peer, e);
    case Form::kJson:
      return FormatJson(peer, e);
    case Form::kText:
      break;
  }
  return FormatText(peer, e);
}

Report DescribeWhole(const Stream& s, const ReportSettings& settings) {
  Decoded d;
  // Each row of the table gives a non-empty reason, so an empty one means no cut, and only then
  // are the bytes decoded.
  if (std::string cut = CutReason(s, settings); !cut.empty()) {
    d.reason = std::move(cut);
  } else {
    d = Decode(s.bytes);
  }
  if (d.ok) return {Render(s.peer, d.event, settings.form), true};
  const Malformed m{std::move(d.reason), CutName(s.cut), s.bytes, settings.shown};
  return {Render(s.peer, m, settings.form), false};
}

// Journal entries say which stream they tell of: one written again after a crash (see
// receiver/store.h) carries the same id.
Report WithId(Report report, const Stream& s, const ReportSettings& settings) {
  if (settings.form == Form::kJournal && s.id != 0) {
    AppendJournalField(report.text, "OSTRELLE_STREAM", StreamName(s.id));
  }
  return report;
}

}  // namespace

std::string_view CutName(Cut cut) {
  const CutEntry* entry = EntryOf(cut);
  return entry != nullptr ? entry->name : std::string_view{};
}

std::string CutReason(const Stream& s, const ReportSettings& settings) {
  const CutEntry* entry = EntryOf(s.cut);
  if (entry == nullptr) return {};
  // With no bytes at all there is nothing truncated, so the prefix is left off.
  if (s.cut == Cut::kIdle && s.bytes.empty()) return "nothing sent before the time-out";
  // Not cut short, perhaps: never looked at again, lest it stop a third receiver.
  if (s.cut == Cut::kGivenUp) return std::string(entry->reason);
  std::string reason = "truncated: " + std::string(entry->reason);
  // Only the first "{}" is replaced, so braces inside an error's own text stay as they are. With a
  // stream_limit of 1048576, kLimit gives "truncated: longer than 1048576 bytes".
  if (const auto at = reason.find("{}"); at != std::string::npos) {
    reason.replace(at, 2, Named(s, settings));
  }
  return reason;
}

Report Describe(const Stream& s, const ReportSettings& settings) {
  try {
    return WithId(DescribeWhole(s, settings), s, settings);
  } catch (const std::bad_alloc&) {
  }
  // Reached only after bad_alloc, when unwinding has already freed the half-made report. The head
  // is a view, so taking it copies nothing.
  const std::string_view head = std::string_view(s.bytes).substr(0, kDefaultShown);
  // Carries just the peer and the budget cut, so the report names the budget even if the stream
  // was cut for something else.
  const Stream budget{s.peer, {}, Cut::kBudget, {}};
  const Malformed m{CutReason(budget, settings), CutName(Cut::kBudget), head, head.size()};
  return WithId({Render(s.peer, m, settings.form), false}, s, settings);
}

}  // namespace receiver
