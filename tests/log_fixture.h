// A fixture whose test logs into a fresh "Ostrelle.log" of its own. Reading it ends the log, so
// that every line logged is in it, and starts it again on the same file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "monitoring/logger/logger.h"
#include "platform/system.h"
#include "tests/support.h"

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override {
    logger::FinishBy(std::chrono::steady_clock::now() + testing_support::kIoDeadline);
    fd_.Close();
  }
  void Start() {
    auto [fd, err] = logger::StartLog(path());
    ASSERT_FALSE(err) << err.text;
    fd_ = std::move(fd);
  }

  std::string path() const { return dir_ / "Ostrelle.log"; }
  std::string Raw() {
    TearDown();
    const std::string text = testing_support::ReadFile(path());
    Start();
    return text;
  }
  std::vector<std::string> Lines() { return testing_support::LogLines(Raw()); }

  testing_support::TempDir dir_;
  platform::Fd fd_;
};
