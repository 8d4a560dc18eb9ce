/*
 * Checks how parse_action turns an action string into a lower-case name and, for photo actions, a
 * rotation, an optional crop box and a scan flag. The accepted strings are read through the
 * returned params, while the rejected ones go through the failure helper, which turns the
 * exception into its message for comparison. The tables put values on both sides of each limit, so
 * a changed limit shows up as one named row.
 */
#include "photo/imageprep.h"

#include "foundation/userfaults.h"

#include <gtest/gtest.h>

namespace ip = qbl::imageprep;
using qbl::userfaults::BadInput;

namespace {

// The message of the BadInput that parsing raises; empty when it parses.
std::string failure(std::string_view action) {
  // Only BadInput is caught, so another exception type escapes and fails the calling test. Code,
  // status and hint are the same for every rejection, which leaves the message to tell them apart.
  try {
    ip::parse_action(action);
  } catch (const BadInput &e) {
    EXPECT_EQ(e.code(), "bad_photo_params");
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.hint(), "把平板 App 更新到和电脑端匹配的版本");
    return e.message();
  }
  return {};
}

} // namespace

// Outer spaces go before the name is split from its query, but a space just before the '?' stays
// in the name, and that name then matches no photo action.
TEST(PhotoAction, NamesAreNormalisedAndOnlyPhotoActionsGetParameters) {
  struct Case {
    std::optional<std::string_view> action;
    std::string name;
    bool photo;
  } cases[] = {
      {std::nullopt, "", false},
      {"", "", false},
      {"  PPT_Picture?rot=90  ", "ppt_picture", true},
      {"ppt_picture", "ppt_picture", true},
      {"ppt_picture ?rot=90", "ppt_picture ", false},
      {"Recognize", "recognize", false},
      {"photo_next?x=1", "photo_next", false},
      {"photo_scan_preview?scan=1", "photo_scan_preview", true},
      {"recognize?rot=45&crop=x", "recognize", false}, // a formula action's query is never read
  };
  for (const Case &c : cases) {
    auto got = ip::parse_action(c.action);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.params.has_value(), c.photo) << c.name;
  }
  auto p = *ip::parse_action("  PPT_Picture?rot=90  ").params;
  EXPECT_EQ(p.rot, 90);
  EXPECT_FALSE(p.crop);
  EXPECT_FALSE(p.scan);
  auto bare = *ip::parse_action("ppt_picture").params;
  EXPECT_EQ(bare.rot, 0);
  EXPECT_FALSE(bare.crop);
}

TEST(PhotoAction, RotationReadsTheLastWholeNumber) {
  EXPECT_EQ(ip::parse_action("ppt_picture?rot=90&rot=180").params->rot, 180);
  EXPECT_EQ(ip::parse_action("ppt_picture?rot=").params->rot, 0);
  EXPECT_EQ(ip::parse_action("ppt_picture?rot=%20270%20").params->rot, 270);
  EXPECT_EQ(ip::parse_action("ppt_picture?rot=+90").params->rot, 90);
  // The last string has a bad crop as well, yet reports the rotation, so the rotation is checked
  // first.
  for (const char *bad :
       {"ppt_picture?rot=-90", "ppt_picture?rot=45", "ppt_picture?rot=450", "ppt_picture?rot=90.0",
        "ppt_picture?rot=abc", "ppt_picture?rot=45&crop=x"})
    EXPECT_EQ(failure(bad), "旋转角度不对") << bad;
}

// A box passes three checks in turn: four numbers, then range and corner order, then size. The
// text nan reads as a number and so fails on range, not on format. A side of exactly 0.02 passes
// and 0.019 does not.
TEST(PhotoAction, CropIsCheckedInOrder) {
  EXPECT_FALSE(ip::parse_action("ppt_picture?crop=").params->crop);
  auto full = ip::parse_action("ppt_picture?crop=0,0,1,1").params->crop;
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ip::Crop{0, 0, 1, 1}));
  auto escaped = ip::parse_action("ppt_picture?crop=0.1%2C0.1%2C0.9%2C0.9").params->crop;
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, (ip::Crop{0.1, 0.1, 0.9, 0.9}));
  EXPECT_TRUE(ip::parse_action("ppt_picture?crop=0,0,0.02,0.5").params->crop);
  EXPECT_TRUE(ip::parse_action("ppt_picture?crop=+1e-1,%200.1,9e-1,.9").params->crop);

  struct Case {
    const char *action;
    const char *message;
  } cases[] = {
      {"ppt_picture?crop=0.1,0.1,0.9", "裁剪框格式不对"},
      {"ppt_picture?crop=0.1,0.1,0.9,0.9,0.5", "裁剪框格式不对"},
      {"ppt_picture?crop=0.1,a,0.9,0.9", "裁剪框格式不对"},
      {"ppt_picture?crop=0.1,,0.9,0.9", "裁剪框格式不对"},
      {"ppt_picture?crop=0x1,0,1,1", "裁剪框格式不对"},
      {"ppt_picture?crop=0.5,0.1,0.5,0.9", "裁剪框超出照片范围"},
      {"ppt_picture?crop=0.1,nan,0.9,0.9", "裁剪框超出照片范围"},
      {"ppt_picture?crop=0,0,inf,1", "裁剪框超出照片范围"},
      {"ppt_picture?crop=-0.1,0,0.5,1", "裁剪框超出照片范围"},
      {"ppt_picture?crop=0,0,1.01,1", "裁剪框超出照片范围"},
      {"ppt_picture?crop=0.9,0,0.1,1", "裁剪框超出照片范围"},
      {"ppt_picture?crop=0,0,0.019,0.5", "裁剪框太小了"},
      {"ppt_picture?crop=0.1,0,0.12,0.5", "裁剪框太小了"}, // 0.01999... in double precision
      {"ppt_picture?crop=0,0.5,1,0.51", "裁剪框太小了"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(failure(c.action), c.message) << c.action;
}

TEST(PhotoAction, ScanIsOnOnlyForTheTextOne) {
  EXPECT_TRUE(ip::parse_action("photo_scan_preview?scan=1").params->scan);
  EXPECT_TRUE(ip::parse_action("ppt_picture?scan=0&scan=1").params->scan);
  // Escapes are decoded before the comparison: %31%32 becomes 12 and leaves scan off, while %31
  // alone becomes 1 and turns it on.
  for (const char *off : {"ppt_picture?scan=true", "ppt_picture?scan=01",
                          "ppt_picture?scan=", "ppt_picture?scan", "ppt_picture?x=1&&scan=%31%32"})
    EXPECT_FALSE(ip::parse_action(off).params->scan) << off;
  EXPECT_TRUE(ip::parse_action("ppt_picture?&&scan=%31").params->scan);
}
