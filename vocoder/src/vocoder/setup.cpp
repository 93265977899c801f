/*
 * Gathers a rate, a block size and an overlap in a builder and derives from them the one record of
 * lengths and conversion factors. The setters store their value unchecked and may run in any
 * order, because the build does all the validation. Fields nobody sets stay zero, so a missing
 * rate is refused while a missing overlap becomes 2. The build copies numbers only, so the builder
 * can be freed straight afterwards.
 */
#include "vocoder/setup.h"

#include <algorithm>
#include <cstdlib>

#include "vocoder/kesh_util.h"
#include "vocoder/log.h"

setup_builder* setup_builder_init()
{
    auto* b = static_cast<setup_builder*>(std::calloc(1, sizeof(setup_builder)));
    if (!b)
        LOG_AT(3, "malloc failed");
    return b;
}

void setup_builder_set_sample_rate(setup_builder* builder, int rate)
{
    if (!builder) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    builder->sample_rate = rate;
}

void setup_builder_set_vector_size(setup_builder* builder, int samples)
{
    if (!builder) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    builder->vector_size = samples;
}

void setup_builder_set_overlap(setup_builder* builder, int overlap)
{
    if (!builder) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    builder->overlap = overlap;
}

void setup_builder_set_path_to_ann_model(setup_builder* builder, const char* path)
{
    if (!builder) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    // Only the pointer is kept: the string is not copied here, nor freed with the builder.
    builder->model_path = path;
}

setup* setup_builder_build(setup_builder* builder)
{
    if (!builder) {
        LOG_AT(1, "invalid pointer supplied");
        return nullptr;
    }
    const valid_fft_size* size = nullptr;
    // The table's rates are distinct, so at most one entry matches and running on without a break
    // changes nothing.
    for (const valid_fft_size& v : VALID_FFT_SIZES)
        if (v.sample_rate == builder->sample_rate)
            size = &v;
    if (!size) {
        LOG_AT(4, "Bad sample rate: %d", builder->sample_rate);
        return nullptr;
    }
    // The division cannot hit zero, since the rate has just matched a table entry. At 48000 Hz a
    // vector of 24000 gives exactly 0.5 and passes; a negative size passes too and is caught by
    // the next check.
    const float ratio = static_cast<float>(builder->vector_size) / static_cast<float>(builder->sample_rate);
    if (ratio > 0.5f) {
        LOG_AT(4, "Vector is too big: %f", static_cast<double>(ratio));
        return nullptr;
    }
    // Every ring and block buffer downstream is sized from the vector size.
    if (builder->vector_size <= 0) {
        LOG_AT(4, "invalid vector size: %d", builder->vector_size);
        return nullptr;
    }

    // Clamping precedes the later overlap checks, so a request for 8 becomes 4 and must still pass
    // the hop test.
    if (builder->overlap < 2) {
        LOG_AT(3, "invalid overlap: %d", builder->overlap);
        builder->overlap = 2;
    } else if (builder->overlap > 4) {
        LOG_AT(3, "invalid overlap: %d", builder->overlap);
        builder->overlap = 4;
    }
    const int n = size->frame_len;
    // Only overlaps 2 and 4 have an output stage; overlap 3 would run and produce silence.
    if (builder->overlap == 3) {
        LOG_AT(4, "invalid overlap: %d", builder->overlap);
        return nullptr;
    }
    // The overlap-4 output cross-fades over 200 samples, which must fit in one hop.
    if (builder->overlap == 4 && n / 4 < SETUP_MIN_HOP_OVERLAP_4) {
        // A frame of 512 gives 128 and is refused, 1024 gives 256 and passes, so overlap 4 works
        // from 32000 Hz upwards.
        LOG_AT(4, "overlap 4 needs a hop of at least %d samples; frame length %d gives %d",
               SETUP_MIN_HOP_OVERLAP_4, n, n / 4);
        return nullptr;
    }

    auto* s = static_cast<setup*>(std::calloc(1, sizeof(setup)));
    if (!s) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    s->sample_rate = builder->sample_rate;
    s->vector_size = builder->vector_size;
    s->frame_len = n;
    s->log2_frame_len = kesh_util_calc_log_fft_size(n);
    s->fft_len = size->fft_len;
    s->log2_fft_len = kesh_util_calc_log_fft_size(size->fft_len);
    s->overlap = builder->overlap;
    s->hop = n / builder->overlap;
    s->span = n + n / 2;
    // Half the output ring, k·N, must hold two host blocks. With N = 1024, a vector of 256 stays
    // at k = 2 (ring 4096), while 2000 needs k = 4 (ring 8192).
    int k = 2;
    while (k * n < 2 * builder->vector_size)
        ++k;
    s->out_ring_len = 2 * k * n;
    s->half_frame_last = n / 2 - 1;
    const float rate = static_cast<float>(s->sample_rate);
    s->bin_hz = rate / static_cast<float>(s->fft_len);
    s->frame_hz = rate / static_cast<float>(n);
    s->fft_seconds = static_cast<float>(s->fft_len) / rate;
    s->frame_seconds = static_cast<float>(n) / rate;
    // At 48000 Hz the 17000 Hz cap applies and 17000 / 23.4375 truncates to bin 725; at 8000 Hz
    // 3840 / 15.625 gives 245.
    const float top = std::min(static_cast<float>(0.48 * s->sample_rate), 17000.0f);
    s->max_bin = static_cast<int32_t>(top / s->bin_hz);
    s->hop_seconds = static_cast<float>(s->hop) / rate;
    return s;
}

void setup_builder_free(setup_builder* builder)
{
    if (!builder) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    std::free(builder);
}

setup* setup_builder_get_standard_setup(int rate)
{
    // Only the upper limit is tested here; unsupported lower rates fail in the build, whose null
    // is passed on after the builder is freed.
    if (rate > 48000) {
        LOG_AT(3, "invalid standard sample rate: %d", rate);
        return nullptr;
    }
    setup_builder* b = setup_builder_init();
    if (!b)
        return nullptr;
    setup_builder_set_overlap(b, 2);
    setup_builder_set_sample_rate(b, rate);
    setup_builder_set_vector_size(b, rate >= 44100 ? 256 : rate >= 22050 ? 128 : 64);
    setup* s = setup_builder_build(b);
    setup_builder_free(b);
    return s;
}
