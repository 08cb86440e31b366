// What the receiver says of one stream: the event it decoded, or why it is none (a stream cut
// short is never passed off as an event, whatever its length field says), in the one form the
// receiver writes: text blocks, JSON lines or journal entries. The one place that chooses the
// form, and the one table of what each cut is called and why it came.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "receiver/forms.h"
#include "receiver/stream.h"

namespace receiver {

enum class Form { kText, kJson, kJournal };

// What the reports say besides the stream: its form, how much of a stream that is none they
// show, and the settings a cut names.
struct ReportSettings {
  Form form = Form::kText;
  std::size_t shown = kDefaultShown;
  std::size_t stream_limit = 0;
  std::chrono::seconds idle{0};
  std::chrono::seconds lifetime{0};
  std::size_t budget_mib = 0;
};

struct Report {
  std::string text;
  bool event = false;
};

// The report of `stream`. One that cannot be made for lack of memory is made as that of a
// stream cut for the budget, which shows at most the default dump: a few kilobytes.
Report Describe(const Stream& stream, const ReportSettings& settings);

// What a cut is called in the JSON and journal forms ("limit", "time-out", ...); empty for none.
std::string_view CutName(Cut cut);

// Why `stream` was cut short, as every form says it; empty when it is whole.
std::string CutReason(const Stream& stream, const ReportSettings& settings);

}  // namespace receiver
