/*
 * Checks the names and numbers of token kinds, keyword lookup, position printing and matching a
 * token against a set of kinds.
 */
#include "token/token.h"

#include <gtest/gtest.h>

namespace tavik::token {
namespace {

TEST(Token, KindNames) {
  EXPECT_EQ(KindString(Kind::ILLEGAL), "ILLEGAL");
  EXPECT_EQ(KindString(Kind::EOF_), "EOF");
  EXPECT_EQ(KindString(Kind::HTML), "HTML");
  EXPECT_EQ(KindString(Kind::CONST_ASSIGN), "*=");
  EXPECT_EQ(KindString(Kind::SEMICOLON), ";");
  EXPECT_EQ(KindString(Kind::PACKAGE), "package");
  EXPECT_EQ(KindString(Kind::USE_LIB), "use_lib");
  // These numbers pin the last kind and two inner ones, so a kind inserted before them is noticed
  // even when the name table was changed to match.
  EXPECT_EQ(static_cast<int>(Kind::USE_LIB), 69);
  EXPECT_EQ(static_cast<int>(Kind::AND), 24);
  EXPECT_EQ(static_cast<int>(Kind::PACKAGE), 38);
  EXPECT_EQ(KindString(static_cast<Kind>(70)), "Kind(70)");
}

TEST(Token, Keywords) {
  EXPECT_EQ(LookupIdent("If"), Kind::IDENT);
  EXPECT_EQ(LookupIdent("and"), Kind::AND);
  EXPECT_EQ(LookupIdent("not"), Kind::NOT);
  EXPECT_EQ(LookupIdent("javascript"), Kind::JAVASCRIPT);
  EXPECT_EQ(LookupIdent("use_lib"), Kind::USE_LIB);
  // One letter is under the two-character minimum, so this returns before the table is scanned.
  EXPECT_EQ(LookupIdent("x"), Kind::IDENT);
  EXPECT_TRUE(IsKeyword("self"));
  EXPECT_FALSE(IsKeyword("Self"));
}

TEST(Token, PositionText) {
  Position p{nullptr, 3, 7};
  EXPECT_EQ(p.String(), "3:7");
  p.file = InternFile("a.tavik");
  EXPECT_EQ(p.String(), "a.tavik:3:7");
  // Compares addresses, not text: interning one path twice must give the same pointer.
  EXPECT_EQ(InternFile("a.tavik"), p.file);
}

TEST(Token, Is) {
  Token t{Kind::VAR, "a", {}, false};
  EXPECT_TRUE(t.Is({Kind::IDENT, Kind::VAR}));
  EXPECT_FALSE(t.Is({}));
}

}  // namespace
}  // namespace tavik::token
