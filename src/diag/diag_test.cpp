/*
 * Pins down how a list of errors becomes one: an empty list gives none, and otherwise the exact
 * text matters, line breaks included.
 */
#include "diag/diag.h"

#include <gtest/gtest.h>

namespace tavik::diag {
namespace {

TEST(Diag, EmptyListIsNoError) { EXPECT_FALSE(New("a.tavik", {}).IsError()); }

TEST(Diag, TextLayout) {
  base::Error one = New("a.tavik", {base::Error("a.tavik:3:1: beklenmeyen x")});
  EXPECT_EQ(one.Message(), "a.tavik: 1 hata bulundu\n  - a.tavik:3:1: beklenmeyen x");
  base::Error two =
      New("/p/a.tavik", {base::Error("/p/a.tavik:1:1: e1"), base::Error("/p/a.tavik:2:5: e2")});
  EXPECT_EQ(two.Message(),
            "/p/a.tavik: 2 hata bulundu\n  - /p/a.tavik:1:1: e1\n  - /p/a.tavik:2:5: e2");
  // The single entries stay reachable through the detail, not only as text.
  ASSERT_NE(two.As<Errors>(), nullptr);
  EXPECT_EQ(two.As<Errors>()->Len(), 2u);
}

}  // namespace
}  // namespace tavik::diag
