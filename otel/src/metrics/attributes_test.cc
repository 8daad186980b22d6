/*
 * Pins down when two attribute sets count as the same and how values turn into text. The sets
 * compared are built separately, so unless both are empty, equality is decided by hash and pairs
 * and not by the shared-pointer shortcut.
 */
#include "otel/src/metrics/attributes.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace nimbra::otel {
namespace {

TEST(AttributeSet, EqualWhateverTheOrderWritten) {
  const AttributeSet a{{"method", "save"}, {"status", "ok"}};
  const AttributeSet b{{"status", "ok"}, {"method", "save"}};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // ASSERT ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.entries()[0].key, "method");  // sorted by key
  EXPECT_EQ(a.entries()[1].key, "status");
}

TEST(AttributeSet, RepeatedKeyKeepsTheLastValue) {
  const AttributeSet set{{"tier", "ram"}, {"tier", "ssd"}};
  ASSERT_EQ(set.size(), 1u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(set, (AttributeSet{{"tier", "ssd"}}));
}

TEST(AttributeSet, ValuesOfDifferentTypesDiffer) {
  const AttributeSet as_int{{"k", std::int64_t{1}}};
  const AttributeSet as_double{{"k", 1.0}};
  const AttributeSet as_text{{"k", "1"}};
  const AttributeSet as_bool{{"k", true}};
  EXPECT_NE(as_int, as_double);
  EXPECT_NE(as_int, as_text);
  EXPECT_NE(as_int, as_bool);
  EXPECT_NE(as_text, as_bool);
  EXPECT_NE(as_int, AttributeSet{});
}

TEST(AttributeSet, NanValueStillNamesOneSet) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Holds because the two doubles have the same bits; an ordinary floating-point comparison would
  // fail here.
  EXPECT_EQ((AttributeSet{{"k", nan}}), (AttributeSet{{"k", nan}}));
}

TEST(AttributeSet, EmptyListIsTheEmptySet) {
  const AttributeSet empty(std::vector<KeyValue>{});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, AttributeSet{});
  EXPECT_EQ(empty.hash(), 0u);
}

TEST(AttributeValueText, FormsOfEachType) {
  struct Case {
    AttributeValue value;
    std::string text;
  };
  const Case cases[] = {
      {"ram", "ram"},
      {std::int64_t{-42}, "-42"},
      {0.5, "0.5"},
      {1.0, "1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {true, "true"},
      {false, "false"},
  };
  for (const auto& c : cases) {
    // Adds the expected text to a failure message, so the failing row can be told from the others.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attribute_value_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace nimbra::otel
