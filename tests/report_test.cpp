/*
 * Turns the cause of a cut stream into report words, all in memory. The first test compares the
 * name and reason for a table of causes exactly, configured limits included. The second passes the
 * same record through Describe in three output forms, and shows that a cut alone keeps complete
 * bytes from counting as an event.
 */
#include "receiver/report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using receiver::Cut;

TEST(Report, EachCutHasItsNameAndReason) {
  receiver::ReportSettings settings;
  settings.stream_limit = 147456;
  settings.idle = std::chrono::seconds(5);
  settings.lifetime = std::chrono::seconds(30);
  settings.budget_mib = 64;
  const struct {
    Cut cut;
    std::string bytes;
    std::string name;
    std::string reason;
  } cases[] = {
      {Cut::kNone, "x", "", ""},
      {Cut::kLimit, "x", "limit", "truncated: longer than 147456 bytes"},
      {Cut::kIdle, "x", "time-out", "truncated: nothing more came for 5 s"},
      {Cut::kIdle, "", "time-out", "nothing sent before the time-out"},
      {Cut::kError, "x", "reset", "truncated: read 1.2.3.4:5: Connection reset by peer"},
      {Cut::kLifetime, "x", "lifetime", "truncated: open for longer than 30 s"},
      {Cut::kBudget, "x", "budget", "truncated: cut to keep within the budget of 64 MiB"},
      {Cut::kStopped, "x", "stopped", "truncated: still open when the receiver stopped"},
      {Cut::kGivenUp, "", "given-up", "the receiver stopped twice while handling it"},
  };
  for (const auto& c : cases) {
    // The error text is supplied for every cause, so the cases also prove that only kError repeats
    // it.
    const receiver::Stream stream{"1.2.3.4:5", c.bytes, c.cut,
                                  "read 1.2.3.4:5: Connection reset by peer"};
    EXPECT_EQ(receiver::CutName(c.cut), c.name) << c.reason;
    EXPECT_EQ(receiver::CutReason(stream, settings), c.reason) << c.name;
  }
}

TEST(Report, ACutStreamIsNeverAnEventInAnyForm) {
  // A whole record whose length field agrees, cut all the same: reported as what it is.
  std::string record(174, '\0');
  // The first two bytes count what follows them, high byte first: 174 - 2 = 172, which fits the
  // low byte, so byte 0 stays zero.
  record[1] = static_cast<char>(172);
  // Eight bytes replace eight, which keeps the record at 174 and the length field true.
  record.replace(2, 8, "$Events$");
  for (const auto form : {receiver::Form::kText, receiver::Form::kJson, receiver::Form::kJournal}) {
    receiver::ReportSettings settings;
    settings.form = form;
    const auto whole = receiver::Describe({"p", record, Cut::kNone, {}}, settings);
    EXPECT_TRUE(whole.event);
    const auto cut = receiver::Describe({"p", record, Cut::kStopped, {}}, settings);
    EXPECT_FALSE(cut.event);
    EXPECT_NE(cut.text.find("still open when the receiver stopped"), std::string::npos);
  }
}

}  // namespace
