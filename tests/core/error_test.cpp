/*
 * Checks the two renderings of an Error and its causes, and ORV_TRY. chain() joins the messages
 * with ": ". process_report() starts with "Error:" and then a "Caused by:" block. A single cause
 * is indented four spaces, while several causes are numbered. A multi-line message continues under
 * the text of its own line.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(Error, Renderings) {
  struct Case {
    Error error;
    std::string chain;
    std::string report;
  };
  // In the last case, "y" is indented seven spaces so that it lines up with "x" after "    1: ".
  const Case cases[] = {
      {Error("top"), "top", "Error: top\n"},
      {Error("top", Error("inner")), "top: inner", "Error: top\n\nCaused by:\n    inner\n"},
      {Error("top", Error("mid", Error("low"))), "top: mid: low",
       "Error: top\n\nCaused by:\n    0: mid\n    1: low\n"},
      {Error("top", Error("a\nb")), "top: a\nb", "Error: top\n\nCaused by:\n    a\n    b\n"},
      {Error("top", Error("m", Error("x\ny"))), "top: m: x\ny",
       "Error: top\n\nCaused by:\n    0: m\n    1: x\n       y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.chain(), c.chain);
    EXPECT_EQ(c.error.process_report(), c.report);
  }
}

TEST(Error, NumberedCausesAreRightAlignedInFiveColumns) {
  Error e("leaf");
  // level0 ends outermost, above eleven more levels and the leaf, giving causes numbered 0 to 11.
  for (int i = 11; i >= 0; --i) e = Error("level" + std::to_string(i), e);
  const auto report = e.process_report();
  EXPECT_NE(report.find("\n    0: level1\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: level11\n"), std::string::npos);
  EXPECT_NE(report.find("\n   11: leaf\n"), std::string::npos);
}

Result<int> twice(Result<int> r) {
  // If r holds an error, ORV_TRY returns it from twice at once; otherwise it yields the int.
  int v = ORV_TRY(std::move(r));
  return v * 2;
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(*twice(3), 6);
  auto bad = twice(fail("nope"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace orv
