#include "vocoder/audio_flow.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vocoder/analysis_frame.h"
#include "vocoder/analyzer.h"
#include "vocoder/arc_tan_distortion.h"
#include "vocoder/chopper.h"
#include "vocoder/chorus.h"
#include "vocoder/inverse_fft_synthesis.h"
#include "vocoder/kesh_util.h"
#include "vocoder/log.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/phase_vocoder.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/ring_buffer.h"
#include "vocoder/ring_mod.h"
#include "vocoder/synthesis.h"
#include "vocoder/tesmar_preset_loader.h"
#include "vocoder/vibrato.h"

namespace {

inline int wrap(int i, int len)
{
    i %= len;
    return i < 0 ? i + len : i;
}

struct sequencer_position {
    int32_t beat;
    int32_t tick;
    double counter;  // samples since the tick began, fraction included
};

// The position `samples` later at `spt` samples per tick.
sequencer_position advance_position(sequencer_position p, double spt, int samples)
{
    if (samples <= 0 || !(spt > 0.0))
        return p;
    double t = p.counter + static_cast<double>(samples);
    int64_t ticks = static_cast<int64_t>(std::floor(t / spt));
    t -= static_cast<double>(ticks) * spt;
    // Rounding may leave the remainder a hair outside [0, spt).
    if (t < 0.0) {
        --ticks;
        t += spt;
    } else if (t >= spt) {
        ++ticks;
        t -= spt;
    }
    p.counter = t;
    if (ticks <= 0)
        return p;
    const int64_t total = p.tick + ticks;
    p.tick = static_cast<int32_t>(total % AUDIO_FLOW_TICKS_PER_BEAT);
    p.beat = static_cast<int32_t>((p.beat + total / AUDIO_FLOW_TICKS_PER_BEAT) % AUDIO_FLOW_BEATS);
    return p;
}

// The frame index of a hop's first output sample: h/2 (overlap 2) or N/2 (overlap 4).
int first_output(const ::setup* s) { return s->overlap == 4 ? s->frame_len / 2 : s->hop / 2; }

// Output samples from a hop's first one to the middle of the hop of output that its frame governs,
// the hop that begins where the frame weighs as much as the previous one. The ring buffer gives
// that place as first_output + that many samples − (N/2 − h).
int frame_ahead_samples(const ::setup* s)
{
    const float cross = ring_buffer_equal_weight_offset_samples(s) - static_cast<float>(first_output(s)) +
                        static_cast<float>(s->frame_len / 2 - s->hop);
    return static_cast<int>(std::lround(cross)) + s->hop / 2;
}

bool group_used(const audio_flow_state* flow, int g)
{
    const tesmar_preset* p = flow->preset;
    if (!p)
        return false;
    return g == 0 ? p->group1Used != 0 : p->group2Used != 0;
}

const resynth_group* group_record(const audio_flow_state* flow, int g)
{
    return g == 0 ? flow->preset->group1 : flow->preset->group2;
}

// Which groups the voices in use render into, and whether a time-domain voice is among them.
void compute_bus_usage(tesmar_preset* p)
{
    if (!p)
        return;
    const int n = std::clamp(p->numVoices, 0, TESMAR_MAX_VOICES);
    int g1 = 0, g2 = 0, td = 0;
    for (int i = 0; i < n; ++i) {
        const voice* v = p->voices[i];
        g1 |= v->resynthesisGroup == 0;
        g2 |= v->resynthesisGroup == 1;
        td |= v->synthesisType == 2;
    }
    p->group1Used = g1;
    p->group2Used = g2;
    p->usesTdShifter = td;
}

void update_summary(audio_flow_state* flow, const analysis_frame* frame)
{
    analysis_summary* s = flow->summary;
    s->voiced = frame->voiced;
    s->f0 = frame->f0;
    s->level = frame->level_db;
    s->voiced_cutoff = frame->vco_hz;
    s->position = static_cast<int64_t>(flow->setup->hop) * flow->hop_counter;
    ++flow->hop_counter;
}

void clear_group_frame(audio_flow_state* flow, int g)
{
    const size_t bytes = sizeof(float) * static_cast<size_t>(flow->setup->frame_len + 1);
    std::memset(ring_buffer_get_output_buffer_left(flow->ring, g), 0, bytes);
    std::memset(ring_buffer_get_output_buffer_right(flow->ring, g), 0, bytes);
}

int render_group(audio_flow_state* flow, analysis_frame* frame, int g)
{
    ring_buffer_state* rb = flow->ring;
    float* left = ring_buffer_get_output_buffer_left(rb, g);
    float* right = ring_buffer_get_output_buffer_right(rb, g);
    if (flow->renderer)
        return flow->renderer(flow->renderer_context, frame, rb->fft_frame, left, right, g);
    if (!flow->synthesis) {
        const size_t bytes = sizeof(float) * static_cast<size_t>(flow->setup->frame_len);
        std::memset(left, 0, bytes);
        std::memset(right, 0, bytes);
        return 0;
    }
    return synthesis_generate_output(flow->synthesis, frame, flow->analyzer->noise_reduction, rb->long_frame, left,
                                     right, g);
}

// One analysed hop. `lead` is how many samples of the current chunk came before the hop boundary
// (1 … chunk length). The hop's output is placed so that the frame's first output sample is read
// together with the last input sample before the boundary: every sample then leaves exactly
// audio_flow_latency_samples after it came in, however the blocks were cut.
int hop_step(audio_flow_state* flow, int lead)
{
    ring_buffer_state* rb = flow->ring;
    analyzer_state* an = flow->analyzer;
    analysis_frame* frame = analyzer_analyze_audio_with_rms(an, rb->long_frame, rb->fft_frame, rb->frame_level);
    lts_update(flow->stats, frame, an->pitch_only ? 0 : 1);
    if (an->pitch_only || flow->skip_synthesis) {
        // Nothing is rendered: the first hop after the pause overlaps with silence, not with the
        // last frame from before it.
        ring_buffer_clear_output_buffers(rb);
        update_summary(flow, frame);
        return 0;
    }

    tesmar_preset* preset = flow->preset;
    compute_bus_usage(preset);
    if (flow->synthesis)
        synthesis_update_control_params(flow->synthesis);
    if (flow->pitch_correction) {
        pitch_correction_decay_evidence(flow->pitch_correction, frame->voiced != 0);
        // A hop that followed an offline pitch trajectory lets the trajectory steer the note choice.
        if (frame->voiced) {
            const float m = freq_to_midi(frame->f0);
            if (an->trajectory_frame >= 0)
                pitch_correction_trajectory_weighting(flow->pitch_correction, frame->onset != 0, an->pitch_trajectory,
                                                      an->trajectory_frame, m);
            else
                pitch_correction_candidate_weighting(flow->pitch_correction, frame->onset != 0, m);
        }
    }

    const int target = rb->output_read_index + lead - 1;
    const int offset = wrap(target - rb->output_write_offset, flow->setup->out_ring_len);
    for (int g = 0; g < 2; ++g) {
        if (!group_used(flow, g)) {
            // A group taken back into use later overlaps its first hop with silence.
            if (flow->idle_hops[g] < 2) {
                clear_group_frame(flow, g);
                ++flow->idle_hops[g];
            }
            continue;
        }
        flow->idle_hops[g] = 0;
        const int r = render_group(flow, frame, g);
        if (r != 0)
            return r;
        ring_buffer_overlap_add_and_write(rb, offset, g);
    }
    ring_buffer_update_output_write_state(rb, flow->setup->hop);
    if (flow->synthesis && flow->synthesis->inv_fft)
        inv_fft_flip_partial_tracker(flow->synthesis->inv_fft);
    if (frame->spectrum_corrupt)
        phase_vocoder_reset_arrays(an->phase_vocoder);
    update_summary(flow, frame);
    return 0;
}

// The sequencer position `ahead` samples after the current one, the sequencer left as it is. A
// stopped sequencer stays where it was set.
sequencer_position position_ahead(const audio_flow_state* flow, int ahead)
{
    const sequencer_position now{flow->beat, flow->tick, flow->tick_counter};
    return flow->use_internal_sequencer ? advance_position(now, flow->samples_per_tick, ahead) : now;
}

// At most vector_size samples, so that the group buffers hold the whole block.
//
// The sequencer position at the start of a chunk is that of the chunk's first output sample. Each
// beat-synced stage takes the position of the middle of the output it governs, so that a step
// boundary lands on the nearer of the places where that stage can change, as early as late: the
// gates change at chunk starts, the synthesis once per hop, where its new frame takes over.
int process_piece(audio_flow_state* flow, float* in, float* out_left, float* out_right, int n)
{
    const int h = flow->setup->hop;
    ring_buffer_state* rb = flow->ring;
    for (int pos = 0; pos < n;) {
        const int len = std::min(h, n - pos);
        const float groove = flow->preset ? flow->preset->grooveTiming : 0.0f;
        const sequencer_position middle = position_ahead(flow, len / 2);
        chopper_set_tick(flow->gate[0], middle.beat, middle.tick, groove);
        chopper_set_tick(flow->gate[1], middle.beat, middle.tick, groove);

        int r = 0;
        if (ring_buffer_process_input(rb, in + pos, len)) {
            const int after = wrap(rb->input_write_index - rb->hop_start, rb->ring_length);
            const int lead = len - after;
            // The hop's output starts with the chunk's sample lead − 1 (see hop_step).
            if (flow->synthesis) {
                const sequencer_position frame = position_ahead(flow, lead - 1 + flow->frame_ahead);
                synthesis_set_tick(flow->synthesis, frame.beat, frame.tick);
            }
            r = hop_step(flow, lead);
        }
        // From here on the position is that of the next chunk's first sample.
        if (flow->use_internal_sequencer)
            audio_flow_timer_tick(flow, len);
        if (r != 0)
            return r;

        // Both groups' rings are read (and so cleared) every chunk, also while a group is unused,
        // so that a group taken into use later starts from silence rather than from old output.
        for (int g = 0; g < 2; ++g)
            ring_buffer_write_output(rb, flow->group_buffers[2 * g] + pos, flow->group_buffers[2 * g + 1] + pos, len,
                                     g);
        ring_buffer_increment_output_read_index(rb, len);
        if (flow->analyzer->pitch_only) {
            std::memset(out_left + pos, 0, sizeof(float) * static_cast<size_t>(len));
            std::memset(out_right + pos, 0, sizeof(float) * static_cast<size_t>(len));
        } else {
            audio_flow_time_domain_post_fx(flow, out_left, out_right, pos, len);
        }
        pos += len;
    }
    return 0;
}

}  // namespace

audio_flow_state* audio_flow_init(const ::setup* s, analyzer_state* analyzer, synthesis_state* synthesis,
                                  pitch_correction_state* pitch_correction, ring_buffer_state* ring,
                                  arc_tan_distortion_state* distortion, chopper_state* gate1, chopper_state* gate2,
                                  stereo_delay_state* stereo_delay, compressor_state* compressor)
{
    if (!s || !analyzer || !ring || !distortion || !gate1 || !gate2) {
        LOG_AT(4, "invalid pointer supplied");
        return nullptr;
    }
    auto* flow = static_cast<audio_flow_state*>(std::calloc(1, sizeof(audio_flow_state)));
    if (!flow) {
        LOG_AT(3, "malloc failed");
        return nullptr;
    }
    flow->setup = s;
    flow->analyzer = analyzer;
    flow->synthesis = synthesis;
    flow->pitch_correction = pitch_correction;
    flow->ring = ring;
    flow->distortion = distortion;
    flow->gate[0] = gate1;
    flow->gate[1] = gate2;
    flow->stereo_delay = stereo_delay;
    flow->compressor = compressor;
    flow->stats = lts_init_with_setup(s, AUDIO_FLOW_STATS_WINDOW_MS);
    if (flow->stats)
        lts_reset(flow->stats);
    bool ok = flow->stats != nullptr;
    for (int g = 0; g < 2 && ok; ++g)
        ok = (flow->vibrato[g] = vibrato_init(s->sample_rate, s->vector_size)) != nullptr;
    for (int g = 0; g < 2 && ok; ++g)
        ok = (flow->chorus[g] = chorus_init(s->sample_rate)) != nullptr;
    for (int g = 0; g < 2 && ok; ++g)
        ok = (flow->ring_mod[g] = ring_mod_init(s)) != nullptr;
    if (ok)
        ok = (flow->summary = static_cast<analysis_summary*>(std::calloc(1, sizeof(analysis_summary)))) != nullptr;
    for (int i = 0; i < 4 && ok; ++i)
        ok = (flow->group_buffers[i] =
                  static_cast<float*>(std::calloc(static_cast<size_t>(s->vector_size), sizeof(float)))) != nullptr;
    if (!ok) {
        LOG_AT(3, "malloc failed");
        audio_flow_destroy(flow);
        return nullptr;
    }
    flow->frame_ahead = frame_ahead_samples(s);
    audio_flow_set_tempo(flow, 120.0f);
    return flow;
}

void audio_flow_destroy(audio_flow_state* flow)
{
    if (!flow) {
        LOG_AT(1, "invalid pointer supplied");
        return;
    }
    for (float* b : flow->group_buffers)
        std::free(b);
    std::free(flow->summary);
    if (flow->stats)
        lts_destroy(flow->stats);
    for (int g = 0; g < 2; ++g) {
        if (flow->vibrato[g])
            vibrato_destroy(flow->vibrato[g]);
        if (flow->ring_mod[g])
            ring_mod_destroy(flow->ring_mod[g]);
        if (flow->chorus[g])
            chorus_destroy(flow->chorus[g]);
    }
    std::free(flow);
}

void audio_flow_set_preset(audio_flow_state* flow, tesmar_preset* preset)
{
    if (flow)
        flow->preset = preset;
}

int audio_flow_process(audio_flow_state* flow, float* in, float* out_left, float* out_right, int n)
{
    if (!flow || !in || !out_left || !out_right || n <= 0)
        return 0;
    const int v = flow->setup->vector_size;
    for (int off = 0; off < n; off += v) {
        const int r = process_piece(flow, in + off, out_left + off, out_right + off, std::min(v, n - off));
        if (r != 0)
            return r;
    }
    return 0;
}

void audio_flow_time_domain_post_fx(audio_flow_state* flow, float* out_left, float* out_right, int p, int count)
{
    const float f0 = flow->analyzer->frame_out->f0;
    float gain[2] = {0.0f, 0.0f};
    for (int g = 0; g < 2; ++g) {
        if (!group_used(flow, g))
            continue;
        float* l = flow->group_buffers[2 * g] + p;
        float* r = flow->group_buffers[2 * g + 1] + p;
        const resynth_group* rec = group_record(flow, g);
        arc_tan_distortion_process(flow->distortion, rec, l, r, count);
        vibrato_process(flow->vibrato[g], l, r, count);
        ring_mod_process(flow->ring_mod[g], l, r, count, f0);
        chorus_process(flow->chorus[g], l, r, count);
        chopper_process(flow->gate[g], l, r, count);
        gain[g] = kesh_util_db_to_amp(rec->busGain);
    }
    float* ol = out_left + p;
    float* orr = out_right + p;
    std::memset(ol, 0, sizeof(float) * static_cast<size_t>(count));
    std::memset(orr, 0, sizeof(float) * static_cast<size_t>(count));
    for (int g = 0; g < 2; ++g) {
        if (!group_used(flow, g))
            continue;
        const float* l = flow->group_buffers[2 * g] + p;
        const float* r = flow->group_buffers[2 * g + 1] + p;
        for (int i = 0; i < count; ++i) {
            ol[i] += gain[g] * l[i];
            orr[i] += gain[g] * r[i];
        }
    }
}

int audio_flow_latency_samples(const ::setup* s)
{
    if (!s)
        return 0;
    // A hop's output begins at frame index first_output of a frame that ends at the hop boundary;
    // it is read one sample before the boundary.
    return s->frame_len - first_output(s) - 1;
}

void audio_flow_set_tempo(audio_flow_state* flow, float bpm)
{
    if (!flow || !(bpm > 0.0f))
        return;
    const double b = std::min(static_cast<double>(bpm), static_cast<double>(AUDIO_FLOW_MAX_BPM));
    flow->samples_per_tick = static_cast<double>(flow->setup->sample_rate) * (60.0 / b / AUDIO_FLOW_TICKS_PER_BEAT);
}

double audio_flow_get_tempo(const audio_flow_state* flow)
{
    if (!flow || !(flow->samples_per_tick > 0.0))
        return 0.0;
    return 60.0 / (flow->samples_per_tick / static_cast<double>(flow->setup->sample_rate) * AUDIO_FLOW_TICKS_PER_BEAT);
}

void audio_flow_set_inter_tick_interval(audio_flow_state* flow, double samples)
{
    if (flow && samples > 0.0 && std::isfinite(samples))
        flow->samples_per_tick = samples;
}

double audio_flow_get_inter_tick_interval(const audio_flow_state* flow) { return flow ? flow->samples_per_tick : 0.0; }

void audio_flow_timer_tick(audio_flow_state* flow, int samples)
{
    if (!flow)
        return;
    const sequencer_position p =
        advance_position({flow->beat, flow->tick, flow->tick_counter}, flow->samples_per_tick, samples);
    flow->beat = p.beat;
    flow->tick = p.tick;
    flow->tick_counter = p.counter;
}

void audio_flow_set_beat_and_tick(audio_flow_state* flow, int beat, int tick, double tick_fraction)
{
    if (!flow)
        return;
    flow->beat = wrap(beat, AUDIO_FLOW_BEATS);
    flow->tick = std::clamp(tick, 0, AUDIO_FLOW_TICKS_PER_BEAT - 1);
    // The sequencer runs on from the position set, not from what was left of an earlier tick.
    const double fraction = tick_fraction > 0.0 && tick_fraction < 1.0 ? tick_fraction : 0.0;
    flow->tick_counter = fraction * flow->samples_per_tick;
}

void audio_flow_reset_hop_counter(audio_flow_state* flow)
{
    if (flow)
        flow->hop_counter = 0;
}

void audio_flow_set_skip_synthesis(audio_flow_state* flow, int flag)
{
    if (flow)
        flow->skip_synthesis = flag ? 1 : 0;
}

void audio_flow_set_use_internal_sequencer(audio_flow_state* flow, int flag)
{
    if (flow)
        flow->use_internal_sequencer = flag ? 1 : 0;
}

void audio_flow_set_processing_mode(audio_flow_state* flow, int mode)
{
    if (flow)
        lts_set_mode(flow->stats, mode);
}

void audio_flow_set_renderer(audio_flow_state* flow, audio_flow_renderer renderer, void* context)
{
    if (!flow)
        return;
    flow->renderer = renderer;
    flow->renderer_context = renderer ? context : nullptr;
}
