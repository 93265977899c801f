/*
 * Allocates and tracks a fixed array of per-slot pitch candidates with a parallel array of covered
 * flags. Callers reach both arrays through borrowed pointers that last until destroy. The covered
 * count moves in pitch_capture_mark_covered, so a flag written straight into the array leaves
 * count and ratio unchanged.
 */
#include "vocoder/pitch_capture.h"

#include <cstdlib>

pitch_capture* pitch_capture_create(int sample_rate, int hop_size, int num_slots)
{
    if (num_slots <= 0)
        return nullptr;
    auto* c = static_cast<pitch_capture*>(std::calloc(1, sizeof(pitch_capture)));
    if (!c)
        return nullptr;
    const auto n = static_cast<size_t>(num_slots);
    c->slots = static_cast<pitch_candidates*>(std::calloc(n, sizeof(pitch_candidates)));
    c->covered = static_cast<uint8_t*>(std::calloc(n, 1));
    // The struct came zeroed from calloc, so whichever array failed is null and destroy can free a
    // half-built capture.
    if (!c->slots || !c->covered) {
        pitch_capture_destroy(c);
        return nullptr;
    }
    c->num_slots = num_slots;
    c->sample_rate = sample_rate;
    c->hop_size = hop_size;
    return c;
}

void pitch_capture_destroy(pitch_capture* capture)
{
    if (!capture)
        return;
    std::free(capture->slots);
    std::free(capture->covered);
    std::free(capture);
}

pitch_candidates* pitch_capture_buffer(pitch_capture* capture) { return capture ? capture->slots : nullptr; }
uint8_t* pitch_capture_covered_array(pitch_capture* capture) { return capture ? capture->covered : nullptr; }
int pitch_capture_num_slots(const pitch_capture* capture) { return capture ? capture->num_slots : 0; }
int pitch_capture_covered_count(const pitch_capture* capture) { return capture ? capture->covered_count : 0; }
int pitch_capture_sample_rate(const pitch_capture* capture) { return capture ? capture->sample_rate : 0; }
int pitch_capture_hop_size(const pitch_capture* capture) { return capture ? capture->hop_size : 0; }

float pitch_capture_coverage_ratio(const pitch_capture* capture)
{
    if (!capture || capture->num_slots <= 0)
        return 0.0f;
    // With 3 of 4 slots covered this gives 0.75; the casts prevent integer division, which would
    // give 0.
    return static_cast<float>(capture->covered_count) / static_cast<float>(capture->num_slots);
}

void pitch_capture_mark_covered(pitch_capture* capture, int slot)
{
    // An already covered slot returns early, so repeated marks count once and covered_count cannot
    // pass num_slots here.
    if (!capture || slot < 0 || slot >= capture->num_slots || capture->covered[slot])
        return;
    capture->covered[slot] = 1;
    ++capture->covered_count;
}
