// The gallery against its reviewed pictures at 1x and 2x (scripts/ui-references.sh remakes them).
#include <gtest/gtest.h>

#include "gallery.h"
#include "support/ui_test_kit.h"

namespace
{
class GallerySnapshot : public ::testing::TestWithParam<float>
{
};

TEST_P (GallerySnapshot, MatchesTheReference)
{
    lumora_ui_test::Gallery gallery;
    EXPECT_TRUE (lumora_ui_test::matchesReference (gallery, "gallery", GetParam()));
}

INSTANTIATE_TEST_SUITE_P (Scales, GallerySnapshot, ::testing::Values (1.0f, 2.0f), lumora_ui_test::scaleName);
} // namespace
