// A fixture whose test logs into a fresh "Ostrelle.log" of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitoring/logger/logger.h"
#include "platform/system.h"
#include "tests/support.h"

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [fd, err] = logger::StartLog(path());
    // A fatal failure here makes googletest skip the test body.
    ASSERT_FALSE(err) << err.text;
    // Kept in a member so that the log stays open through the test body; TearDown closes it before
    // `dir_` is destroyed.
    fd_ = std::move(fd);
  }
  void TearDown() override { fd_.Close(); }

  std::string path() const { return dir_ / "Ostrelle.log"; }
  std::string Raw() const { return testing_support::ReadFile(path()); }
  std::vector<std::string> Lines() const { return testing_support::LogLines(Raw()); }

  testing_support::TempDir dir_;
  platform::Fd fd_;
};
