#include <gtest/gtest.h>

#include "kit/denormals.h"

int main(int argc, char** argv)
{
    // Offline tests run with the same floating-point mode as the audio thread.
    kit::set_no_denormals_for_thread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
