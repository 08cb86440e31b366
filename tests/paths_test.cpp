/*
 * Pins down path handling as pure text work: Clean normalises a path, and the Dir and Join cases
 * expect results already in that cleaned form. Each table row pairs an input with its exact
 * output.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

struct PathCase {
  const char* in;
  const char* want;
};

// A ".." removes the name before it: "../../a/.." loses only "a" and keeps "../..". With no name
// to remove it stays in a relative path but vanishes at the root, so "/../a" is "/a".
TEST(Clean, FollowsTheLexicalRules) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"a/b/", "a/b"},
      {"/a/b/", "/a/b"},
      {"..", ".."},
      {"...", "..."},
      {"a/.../..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Clean(c.in), c.want) << "Clean(" << c.in << ")";
}

TEST(Dir, TakesEverythingUpToTheLastSlash) {
  const PathCase cases[] = {
      {"tool", "."},
      {"", "."},
      {"bin/tool", "bin"},
      {"/tool", "/"},
      {"/opt/x/tool", "/opt/x"},
      {"./tool", "."},
      {"../bin/tool", "../bin"},
      {"a//b/", "a/b"},
      {"/opt/x/../y/tool", "/opt/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Dir(c.in), c.want) << "Dir(" << c.in << ")";
}

TEST(Join, JoinsWithASlashAndCleans) {
  EXPECT_EQ(platform::Join("/home/u", "bin"), "/home/u/bin");
  // "link" is dropped as text, even if it were a symbolic link to somewhere else.
  EXPECT_EQ(platform::Join("/home/link", "../bin"), "/home/bin");
  EXPECT_EQ(platform::Join("/", "Ostrelle.log"), "/Ostrelle.log");
  EXPECT_EQ(platform::Join("/home/u/", "."), "/home/u");
}

TEST(Abs, KeepsAnAbsolutePathWithoutAskingForTheWorkingDirectory) {
  auto [path, err] = platform::Abs("/opt/x");
  EXPECT_FALSE(err);
  EXPECT_EQ(path, "/opt/x");
}

}  // namespace
