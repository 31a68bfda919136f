/*
 * Exercises Result through small helpers. half fails on zero or odd input, quarter_exists chains
 * two halvings with the early-return macros, and owned returns either a move-only pointer or a
 * SystemError.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace {

enum class Fault { empty, odd };

vorlune::Result<int, Fault> half(int n) {
  if (n == 0) return Fault::empty;
  if (n % 2 != 0) return Fault::odd;
  return n / 2;
}

vorlune::Result<void, Fault> quarter_exists(int n) {
  // For 0 this returns empty at once; for 6 it binds h to 3, and the next line returns odd from
  // the second halving.
  VORLUNE_ASSIGN_OR_RETURN(const int h, half(n));
  VORLUNE_TRY(half(h));
  return {};
}

vorlune::Result<std::unique_ptr<int>, vorlune::SystemError> owned(bool fail) {
  if (fail) return vorlune::SystemError{2, "open of x"};
  return std::make_unique<int>(7);
}

TEST(Result, TrueMeansSuccessAndErrorsTravelUnchanged) {
  EXPECT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  EXPECT_FALSE(half(3));
  EXPECT_EQ(half(3).error(), Fault::odd);

  EXPECT_TRUE(quarter_exists(8));
  EXPECT_EQ(quarter_exists(0).error(), Fault::empty);  // first step fails
  EXPECT_EQ(quarter_exists(6).error(), Fault::odd);    // second step fails
}

TEST(Result, MoveOnlyValuesAndSystemErrors) {
  auto good = owned(false);
  ASSERT_TRUE(good);
  std::unique_ptr<int> taken = std::move(good).value();
  EXPECT_EQ(*taken, 7);
  const auto bad = owned(true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (vorlune::SystemError{2, "open of x"}));
}

}  // namespace
