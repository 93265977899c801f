#pragma once
// The tempo-synced gate of a voice group: a 16-step pattern over four beats; each step whose value
// is 1 restarts an attack-hold-release envelope whose lengths are fractions of a beat.
#include <cstdint>

#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"

struct chopper_state {
    int32_t enabled;
    int32_t* pattern;           // [16]; a step opens the gate when its value is exactly 1
    int32_t sample_rate;
    int32_t position;           // samples since the last trigger; saturates at CHOPPER_MAX_POSITION
    int32_t current_step;       // 0 … 15
    int32_t attack;             // samples
    int32_t hold;
    int32_t release;
    float seconds_per_beat;     // 60/BPM
    float gain;                 // 0 … 1
    float chunk_increment;      // gain step per sample in the current chunk
    float attack_increment;     // 1/attack
    float release_increment;    // −1/release
    int32_t sequencer_length;   // 1 … 16
};

// Envelope lengths are held below this many samples (a beat of about 1.5 h at 48 kHz), so that
// very slow tempos keep them, their sum and the position inside int range.
inline constexpr int32_t CHOPPER_MAX_LENGTH = 1 << 28;
inline constexpr int32_t CHOPPER_MAX_POSITION = 1 << 30;

// Null (logged) when the setup is null or memory runs out.
chopper_state* chopper_init(const setup* s);
void chopper_destroy(chopper_state* g);

// Envelope lengths, enabled flag, pattern and sequencer length from the group.
void chopper_set_preset(chopper_state* g, const resynth_group* group);
// Seconds per beat = 60/bpm. A tempo that is not a positive number is ignored. The envelope lengths
// follow at the next chopper_set_preset or length setter.
void chopper_set_bpm(chopper_state* g, float bpm);
// Maps the sequencer position (beat, tick 0 … 99 within the beat) and the groove (0 … 1) to a step;
// a new step whose pattern value is 1 restarts the envelope.
void chopper_set_tick(chopper_state* g, int beat, int tick, float groove);
// Applies the gate gain to both channels in place when enabled.
void chopper_process(chopper_state* g, float* left, float* right, int count);

// Fractions of a beat; attack and hold are halved, the release is not.
void chopper_set_attack_time(chopper_state* g, float value);
void chopper_set_hold_time(chopper_state* g, float value);
void chopper_set_release_time(chopper_state* g, float value);
void chopper_set_sequencer_length(chopper_state* g, int n);  // clamped to 1 … 16
int chopper_get_sequencer_length(const chopper_state* g);
void chopper_set_sequencer(chopper_state* g, int index, int value);  // index outside 0 … 15 is ignored
void chopper_set_enabled(chopper_state* g, int flag);
// Shut and past its envelope: the gate opens at its next step whose value is 1.
void chopper_close(chopper_state* g);
int chopper_enabled(const chopper_state* g);
