// The receiver's numeric options are bounded in one place, the program: its usage text, its man
// page and docs/receiver.md must give each range and default as the program has it.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "receiver/policy.h"
#include "receiver/store.h"
#include "tests/support.h"

namespace {

std::string Source(const std::string& name) {
  std::ifstream file(std::string(OSTRELLE_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The part of `text` from the first line that starts with `start` to the next that starts with
// `next` (or the end).
std::string Entry(const std::string& text, const std::string& start, const std::string& next) {
  const std::size_t at = text.find("\n" + start);
  if (at == std::string::npos) return {};
  const std::size_t end = text.find("\n" + next, at + 1 + start.size());
  return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string Squeezed(std::string text) {
  return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

TEST(Docs, EveryNumericOptionsRangeIsTheOneTheProgramEnforces) {
  const std::string help =
      testing_support::RunProgram(testing_support::ReceiverRun({"--help"})).out;
  const std::string man = Source("man/ostrelle-recv.1.in");
  const std::string docs = Source("docs/receiver.md");
  ASSERT_FALSE(help.empty());
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(docs.empty());
  for (const std::string option :
       {"--count", "--streams", "--timeout", "--lifetime", "--budget", "--stop-limit", "--dump"}) {
    const auto refused = testing_support::RunProgram(testing_support::ReceiverRun({option, "x"}));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(refused.err, m, std::regex(R"(from (\d+) to (\d+))")))
        << option << ": " << refused.err;
    const std::string range = m[1].str() + " to " + m[2].str();
    EXPECT_NE(Squeezed(Entry(help, "  " + option, "  --")).find(range), std::string::npos)
        << option << " in --help, wanting " << range;
    // roff writes each hyphen as "\-".
    const std::string roff = std::regex_replace(option, std::regex("-"), "\\-");
    std::string man_entry = Entry(man, ".BI " + roff, ".TP");
    if (man_entry.empty()) man_entry = Entry(man, ".BR " + roff, ".TP");
    EXPECT_NE(Squeezed(man_entry).find("from " + range), std::string::npos)
        << option << " in the man page, wanting from " << range << ": " << man_entry;
    // A default, where the program has one, is the program's in both.
    const std::string help_entry = Squeezed(Entry(help, "  " + option, "  --"));
    if (std::regex_search(help_entry, m, std::regex(R"(\(default (\d+))"))) {
      EXPECT_NE(Squeezed(man_entry).find("(default " + m[1].str()), std::string::npos)
          << option << " in the man page, wanting default " << m[1].str() << ": " << man_entry;
    }
    // Only the limits on a stream and on a stop are in the docs' table.
    if (option == "--dump" || option == "--count" || option == "--streams") continue;
    std::string docs_row;
    for (std::size_t at = docs.find("`" + option + "`"); at != std::string::npos;
         at = docs.find("`" + option + "`", at + 1)) {
      const std::size_t line = docs.rfind('\n', at) + 1;
      if (docs.compare(line, 1, "|") == 0) {
        docs_row = docs.substr(line, docs.find('\n', at) - line);
        break;
      }
    }
    EXPECT_NE(docs_row.find(range), std::string::npos)
        << option << " in docs/receiver.md's table, wanting " << range << ": " << docs_row;
  }
}

// What a crash may lose and how long the last words wait, as the docs promise them.
TEST(Docs, TheStoresBoundsAreTheProgramsOwn) {
  const std::string few = std::to_string(receiver::kMostUnstored);
  const std::string wait =
      std::to_string(std::chrono::ceil<std::chrono::seconds>(receiver::kLastWords).count());
  const std::string man = Squeezed(Source("man/ostrelle-recv.1.in"));
  const std::string packaging = Squeezed(Source("docs/packaging.md"));
  EXPECT_NE(man.find("accepts no more while " + few + " accepted connections wait"),
            std::string::npos);
  EXPECT_NE(man.find("waits at most " + wait + " s for the service manager"), std::string::npos);
  EXPECT_NE(packaging.find("accepts no more while " + few + " accepted connections wait"),
            std::string::npos);
  // The README's promise for a crash is the same one.
  EXPECT_NE(Squeezed(Source("README.md"))
                .find("accepts no more while " + few + " accepted connections wait"),
            std::string::npos);
}

// How long an open stream is left before it may be cut for the budget, as the program has it.
TEST(Docs, TheFloodRulesAreTheProgramsOwn) {
  const auto seconds = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  const std::string quiet = seconds(receiver::kFloodQuiet);
  const std::string floor = seconds(receiver::kBudgetFloor);
  const std::string help =
      Squeezed(testing_support::RunProgram(testing_support::ReceiverRun({"--help"})).out);
  const std::string man = Squeezed(Source("man/ostrelle-recv.1.in"));
  const std::string docs = Source("docs/receiver.md");
  EXPECT_NE(help.find("those quiet for " + quiet + " s are cut, then those open for over " + floor +
                      " s"),
            std::string::npos);
  EXPECT_NE(man.find("sent nothing for " + quiet + " seconds by the kernel's clock"),
            std::string::npos);
  EXPECT_NE(man.find("open for more than " + floor + " seconds"), std::string::npos);
  EXPECT_NE(docs.find("| quiet for, while open streams hold more than the budget leaves | " +
                      quiet + " s |"),
            std::string::npos);
  EXPECT_NE(docs.find("| open for, still sending, while they do | " + floor + " s |"),
            std::string::npos);
}

}  // namespace
