// The record of a process that has ended, for tests of what an owner's end
// frees (a leftover its mark names is no live process's any more).
//
//   auto ended = testutil::MarkOfAnEndedProcess();
//   ASSERT_TRUE(ended);
//   EXPECT_FALSE(proc::HeldByAnother(*ended));
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::testutil {

// The record (id, start time, boot) of a process started and ended here,
// or nullopt (and the test failed) when it could not be had.
inline std::optional<proc::ProcessMark> MarkOfAnEndedProcess() {
  auto gone = proc::Start(Context::Background(), proc::Command{.argv = {"sleep", "60"}}, proc::StartOptions{});
  if (!gone) {
    ADD_FAILURE() << gone.error().Message();
    return std::nullopt;
  }
  auto mark = proc::MarkProcess(gone->Pid());
  EXPECT_TRUE(gone->Kill());
  (void)gone->Wait();
  EXPECT_TRUE(mark);
  return mark;
}

}  // namespace qvl::testutil
