#include "sharing/sync/models/shared_field.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

using testing::HasSubstr;

TEST(SharedField, EveryEntryRoundTripsByNameAndOrdinal) {
  std::set<std::string_view> names;
  for (int i = 0; i < static_cast<int>(SharedField::count); ++i) {
    SharedField field(static_cast<SharedField::Entry>(i));
    EXPECT_EQ(field.ordinal(), i);
    names.insert(field.name());
    EXPECT_EQ(SharedField::fromJson(field.toJson()), field);
    EXPECT_EQ(SharedField::fromName(field.name()), field);
  }
  EXPECT_EQ(names.size(), SharedField::count);
  EXPECT_EQ(SharedField::fromJson(Json("TITLE")).ordinal(), 0);
  EXPECT_EQ(SharedField::fromJson(Json("MEMBER_NAME")).ordinal(), 64);
  EXPECT_EQ(SharedField(SharedField::NOTE_BODY).name(), "NOTE_BODY");
  EXPECT_EQ(SharedField(SharedField::CALENDAR_GRANT).ordinal(), 62);

  for (int i = 0; i < static_cast<int>(SharedRelation::count); ++i) {
    SharedRelation relation(static_cast<SharedRelation::Entry>(i));
    EXPECT_EQ(SharedRelation::fromJson(relation.toJson()), relation);
  }
  EXPECT_EQ(SharedRelation(SharedRelation::NOTE).ordinal(), 7);
  EXPECT_EQ(SharedRelation::fromName("VARIANT"), SharedRelation::VARIANT);
}

TEST(SharedField, NamesMatchExactly) {
  for (const char* name : {"title", " TITLE", "TITLE ", "Title", "NO_SUCH_FIELD", ""}) {
    EXPECT_FALSE(SharedField::fromName(name).has_value()) << name;
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { SharedField::fromJson(Json(name)); }),
                HasSubstr("no entry has that name"));
  }
  for (const Json& notAString : {Json(0), Json(nullptr), Json::array({"TITLE"}), Json(true)}) {
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { SharedField::fromJson(notAString); }),
                HasSubstr("must be a JSON string"));
  }
  EXPECT_FALSE(SharedRelation::fromName("Variant").has_value());
  EXPECT_THROW(SharedRelation::fromJson(Json(2)), ArgumentError);
}

TEST(SharedField, SharedNamesAreDistinctValuesWrittenAlike) {
  EXPECT_EQ(SharedField(SharedField::INVITE_REQUEST).toJson(), Json("INVITE_REQUEST"));
  EXPECT_EQ(SharedRelation(SharedRelation::INVITE_REQUEST).toJson(), Json("INVITE_REQUEST"));
  EXPECT_NE(SharedField(SharedField::INVITE_REQUEST).ordinal(),
            SharedRelation(SharedRelation::INVITE_REQUEST).ordinal());
}

TEST(SharedField, StructuralFieldsInOrder) {
  const std::vector<SharedField> expected = {
      SharedField::START_DATE, SharedField::END_DATE,         SharedField::SPAN_END_DATE,
      SharedField::TIME,       SharedField::DURATION_MINUTES, SharedField::ALL_DAY,
      SharedField::DSL_RULE,   SharedField::OCCURRENCE_LIMIT, SharedField::PARENT_ID,
      SharedField::RELATION,   SharedField::HIDDEN,           SharedField::ON_CALENDAR_OF};
  EXPECT_EQ(
      std::vector<SharedField>(SharedField::structuralFields.begin(), SharedField::structuralFields.end()),
      expected);
  for (SharedField absent : {SharedField::TITLE, SharedField::NOTE_BODY}) {
    EXPECT_EQ(std::count(expected.begin(), expected.end(), absent), 0);
  }
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
