// A test program whose one suite fails in its set-up, for the test of the tests' main.
#include <gtest/gtest.h>

namespace {

class SetUpFails : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(false) << "the suite's set-up failed on purpose"; }
};

TEST_F(SetUpFails, NeverRuns) { ADD_FAILURE() << "ran although its suite's set-up failed"; }

}  // namespace
