#pragma once
// The benchmarks' engine setups: from the builder, null when it refuses the combination.
#include "vocoder/setup.h"

inline setup* bench_setup(int rate, int vector_size = 512, int overlap = 2)
{
    setup_builder* b = setup_builder_init();
    setup_builder_set_sample_rate(b, rate);
    setup_builder_set_vector_size(b, vector_size);
    setup_builder_set_overlap(b, overlap);
    setup* s = setup_builder_build(b);
    setup_builder_free(b);
    return s;
}
