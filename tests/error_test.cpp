// A result holds its value or its error, and reading the other is loud.

#include "common/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Result, HoldsOneOfValueAndError) {
  const Result<std::string> value = std::string("digest");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "digest");
  EXPECT_FALSE(value.errorIfAny());

  const Result<std::string> failed = Error{"disk full"};
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().text, "disk full");
  EXPECT_EQ(failed.errorIfAny()->text, "disk full");
}

#if GTEST_HAS_DEATH_TEST
// A failed result never passes for an empty value, nor a success for an
// empty error: the process ends as on any internal fault.
TEST(ResultDeathTest, ReadingWhatIsNotHeldIsAnInternalFault) {
  const Result<std::string> failed = Error{"disk full"};
  EXPECT_DEATH((void)failed.value(), "panic: internal: the value of a failed result was read");
  const Result<std::string> value = std::string("digest");
  EXPECT_DEATH((void)value.error(), "panic: internal: the error of a successful result was read");
}
#endif

}  // namespace
