/*
 * Checks three things: every accepted form of one UUID parses to the same bytes and prints back
 * canonically; wrong lengths, non-hex digits, misplaced or wrong separators and a wrong prefix are
 * all refused; and the all-zero value prints and tests as nil.
 */
#include "internal/platform/uuid/uuid.hpp"

#include <gtest/gtest.h>

namespace lexgraph::uuid {
namespace {

TEST(Uuid, AcceptedFormsAllGiveTheSameValue) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::string_view form : {
           "0f8fad5b-d9cb-469f-a165-70867728950e",
           "0F8FAD5B-D9CB-469F-A165-70867728950E",
           "0f8fad5bd9cb469fa16570867728950e",
           "{0f8fad5b-d9cb-469f-a165-70867728950e}",
           "(0f8fad5b-d9cb-469f-a165-70867728950e)",
           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
           "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
       }) {
    auto u = Parse(form);
    ASSERT_TRUE(u.has_value()) << form;
    EXPECT_EQ(u->ToString(), canonical) << form;
  }
}

TEST(Uuid, RejectsMalformedText) {
  // "0f8fad5bd9cb-...e0" and the 38-character braced entry have accepted lengths, but each lacks a
  // hyphen where its layout needs one.
  for (std::string_view bad : {
           "",
           "not-a-uuid",
           "0f8fad5b-d9cb-469f-a165-70867728950",
           "0f8fad5b-d9cb-469f-a165-70867728950g",
           "0f8fad5bd9cb-469f-a165-70867728950e0",
           "0f8fad5b_d9cb_469f_a165_70867728950e",
           "urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e",
           "{0f8fad5bd9cb469fa16570867728950e}----",
       }) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
}

TEST(Uuid, NilAndFormatting) {
  Uuid nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.ToString(), "00000000-0000-0000-0000-000000000000");
  // A single non-zero byte, here the last, is enough to make the value non-nil.
  EXPECT_FALSE(Parse("00000000-0000-0000-0000-000000000001")->IsNil());
}

}  // namespace
}  // namespace lexgraph::uuid
