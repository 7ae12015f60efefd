// The main of every test suite: GoogleTest's, except that a run in which every selected test
// skipped itself, and nothing failed, ends with the exit status 77, which CTest reports as a skip
// (SKIP_RETURN_CODE). CTest runs one test per process, so that is a skipped test; a failure
// outside the test (a suite whose set-up failed marks its tests skipped) stays a failure.

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status != 0) return status;
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  const bool all_skipped = run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count();
  return all_skipped ? 77 : 0;
}
