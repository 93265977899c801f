#pragma once
// One FM synthesizer voice: five operators (1-3 plain, 4-5 feedback) connected by one of seven
// fixed architectures, tuned relative to the voice's target fundamental, with a beat-synchronous
// LFO on the modulation and feedback indices. The glottal voice synthesizer owns one per slot and
// renders it every voiced hop; the vocal-tract filter is applied afterwards by its owner.
//
// The architecture the voice plays changes only through fm_voice_state_update_check (on an
// unvoiced hop, or forced by the facade), so a preset loaded mid-phrase keeps the previous
// routing until the singer pauses. A new voice has no architecture (-1): the first check takes
// over whatever the preset asks for, architecture 0 included.
//
// Processing never allocates; _init allocates everything.
#include <cstdint>

#include <cjson/cJSON.h>

#include "synths/fm_operator.h"
#include "synths/lfo.h"

struct fm_synth_params;
struct glottal_synth_params;

inline constexpr int FM_OPERATOR_COUNT = 5;
inline constexpr int FM_ARCH_COUNT = 7;     // architectures 0 to 6
inline constexpr int FM_ARCH_NONE = -1;     // a voice that has not taken over any architecture

struct fm_voice_state {
    fm_op_state* ops[3];       // operators 1 to 3
    fb_op_state* fb_ops[2];    // operators 4 and 5
    lfo_state* lfo;
    int32_t arch;              // the architecture being played
    float prev_gain;           // linear gain of the previous call
    float inv_sample_rate;
    float* work;               // [work_size]
    int32_t work_size;
    int32_t arch_changed;      // set when an architecture change was taken over; cleared by the owner
    int32_t skip_ramps;        // the operators were restarted: the next call starts without ramps
};

// Null when memory runs out or an argument is below 1. max_count is the longest call (N).
fm_voice_state* fm_voice_init(int sample_rate, int max_count);
void fm_voice_destroy(fm_voice_state* fm);

// Back to the state of a new voice (no architecture, operators as created, gain 0); the LFO and
// its fade-in keep running.
void fm_voice_set_initial(fm_voice_state* fm);

// Renders count samples of the current architecture (count at most max_count; any more are
// written as zeros) at the params' target fundamental, then applies the gain
// 10^((levelDb + sequencerLevelDb)/20), ramped from the previous call's gain over 16 samples except
// at an onset (the params' reset flag).
void fm_voice_process(fm_voice_state* fm, glottal_synth_params* params, float* out, int count);

// The architectures, on the operators' own routing.
void fm_simple_arch_process(fm_voice_state* fm, float* out, glottal_synth_params* params, int count);
void fm_quorl_arch_process(fm_voice_state* fm, float* out, glottal_synth_params* params, int count);
void fm_quorl_arch_process_phat(fm_voice_state* fm, float* out, glottal_synth_params* params, int count);
void fm_arch_process_thicc(fm_voice_state* fm, float* out, glottal_synth_params* params, int count);
void fm_arch_process_patch_5(fm_voice_state* fm, float* out, glottal_synth_params* params, int count);
void fm_arch_process_patch_6(fm_voice_state* fm, float* out, glottal_synth_params* params, int count);

// Takes over the params' architecture when it differs from the one being played: writes its
// routing into the params, copies the targets into the operators, restarts them and sets the
// architecture-changed flag.
void fm_voice_state_update_check(fm_voice_state* fm, glottal_synth_params* params);
// Writes fmArchType, every operator's target and is-modulator flag of the architecture into the
// params (an architecture outside 0-6 leaves every operator unused). Returns 0, -1 for null.
int fm_voice_set_arch_on_voice_preset(fm_synth_params* params, int arch);
// Copies the architecture and the targets of the params into the voice / restarts the operators.
void fm_voice_set_arch_internal(fm_voice_state* fm, const fm_synth_params* params);
void fm_voice_reset_ops(fm_voice_state* fm);
int fm_voice_get_arch(const fm_voice_state* fm);
int fm_voice_get_arch_changed(const fm_voice_state* fm);
void fm_voice_reset_arch_changed(fm_voice_state* fm);

// The LFO's value for this hop from the sequencer position.
void fm_voice_set_timing_info(fm_voice_state* fm, int beat, int tick, int hop);

// The FM object of the effect preset format: "fmArchType" and one object per operator the
// architecture uses. with_routing adds "target", "isFeedback" and "isModulator" for a host. The
// routing follows the architecture's table, so the text does not depend on what the engine has
// played. Null when memory runs out (nothing is left allocated); the caller deletes the tree.
cJSON* fm_voice_serialize(const fm_synth_params* params, int with_routing);
