// A run's control: the first reason to stop stays, and the counts add up
// over every thread's tally.

#include "run/run_state.h"

#include <gtest/gtest.h>

namespace {

TEST(RunState, TheFirstReasonToStopStays) {
  RunState interrupted;
  EXPECT_FALSE(interrupted.stopping());
  interrupted.interrupt();
  interrupted.writeFailed(Error{"disk full"});  // a write under the interrupt's flush
  EXPECT_TRUE(interrupted.stopping());
  EXPECT_EQ(interrupted.stop(), RunState::Stop::interrupted);

  RunState failed;
  failed.writeFailed(Error{"disk full"});
  failed.writeFailed(Error{"gone"});
  failed.interrupt();
  EXPECT_EQ(failed.stop(), RunState::Stop::writeFailed);
  ASSERT_TRUE(failed.writeFailure());
  EXPECT_EQ(failed.writeFailure()->text, "disk full");
}

TEST(RunState, CountsAddUpOverEveryTally) {
  RunState state;
  RunState::Tally& first = state.tally();
  RunState::Tally& second = state.tally();
  first.hashed(100);
  first.line(false);
  second.hashed(23);
  second.line(false);
  second.line(false);
  EXPECT_FALSE(state.counts().failed);
  first.line(true);
  const RunState::Counts counts = state.counts();
  EXPECT_EQ(counts.lines, 4u);
  EXPECT_EQ(counts.bytes, 123u);
  EXPECT_TRUE(counts.failed);
  EXPECT_FALSE(first.stopping());
  state.interrupt();
  EXPECT_TRUE(second.stopping());
}

}  // namespace
