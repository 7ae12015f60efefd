#include "server/base/upload_budget.hpp"

#include <gtest/gtest.h>

namespace tovik {
namespace {

using namespace std::chrono_literals;

// Each row charges at its instant; the budget is 100 bytes a minute.
TEST(UploadBudget, ChargesWithinTheWindowRefusesPastItAndFreesAsItSlides) {
  UploadBudget budget(100, 60s);
  const auto start = std::chrono::steady_clock::time_point{} + 1000h;
  struct Row {
    std::chrono::seconds at;
    const char* user;
    std::uint64_t size;
    std::optional<std::chrono::seconds> refused_for;
  };
  const Row rows[] = {
      {0s, "ann", 60, std::nullopt},
      {10s, "ann", 40, std::nullopt},   // exactly the budget
      {20s, "ann", 1, 40s},             // over it: the first charge leaves the window at 60 s
      {20s, "bob", 100, std::nullopt},  // every user has his own
      {30s, "ann", 50, 30s},
      {60s, "ann", 50, std::nullopt},   // the first 60 bytes have left the window
      {61s, "ann", 11, 9s},             // 40 + 50 held: the charge of 10 s leaves at 70 s
      {61s, "ann", 101, 60s},           // never fits
      {130s, "ann", 100, std::nullopt}, // the window has slid past everything
  };
  for (const auto& row : rows) {
    const auto charged = budget.charge(row.user, row.size, start + row.at);
    if (row.refused_for) {
      ASSERT_FALSE(charged) << row.user << " at " << row.at.count();
      EXPECT_EQ(charged.error(), *row.refused_for) << row.user << " at " << row.at.count();
    } else {
      EXPECT_TRUE(charged) << row.user << " at " << row.at.count();
    }
  }
}

TEST(UploadBudget, ARefundGivesTheBytesBack) {
  UploadBudget budget(100, 60s);
  const auto now = std::chrono::steady_clock::time_point{} + 1000h;
  ASSERT_TRUE(budget.charge("ann", 70, now));
  budget.refund("ann", 70);
  EXPECT_TRUE(budget.charge("ann", 100, now));
  budget.refund("nobody", 5);  // nothing to give back
}

}  // namespace
}  // namespace tovik
