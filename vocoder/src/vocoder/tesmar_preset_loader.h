#pragma once
// The engine's effect preset: eight voices, two voice groups and the top-level settings. The
// engine owns exactly one current preset; every load fills it in place (see preset_io.h).

constexpr int TESMAR_MAX_VOICES = 8;
constexpr int TESMAR_FM_OPERATORS = 5;
// The engine version written into every preset.
constexpr int ENGINE_VERSION_NUMBER = 16;

// FM tuning types of an operator.
enum fm_tuning_type { SEMITONES = 0, F0_MUL = 1, NEAREST_TO_FREQUENCY = 2 };

struct fm_operator_params {
    int tuningType;
    int coarseTuning;  // semitones
    float fineTuning;
    float f0Mul;
    float hzTarget;  // Hz
    int isModulator;  // written from the architecture's routing, never by a preset load
    int target;       // 1-based operator this one modulates, 0 = output, -1 = not in use
    float modIndex;
    float feedbackIndex;
    float ampOutDb;
    float lfoMulModIndex;
    float lfoMulFb;
};

struct fm_synth_params {
    int fmArchType;
    fm_operator_params operators[TESMAR_FM_OPERATORS];  // operators 1 to 5; 4 and 5 feed back
};

// A voice's glottal, PSOLA and FM settings, with the runtime values the synthesizers keep per voice.
struct glottal_synth_params {
    int slot;
    int glottalSynthType;
    // runtime
    float targetF0;
    float onsetF0;
    int resetFlag;
    float rd;
    float levelDb;
    float sequencerLevelDb;

    float glottalJitter;
    float glottalShimmer;
    float rdWiggle;
    int subharmonicOrder;
    float subharmonicAmp;
    int glottalPulseCounter;  // runtime
    int numAmpRandoms;
    float maxRandAmpMul;
    float gciAmpMul;
    float psolaAmpMod;  // runtime
    float iirShapeCoef;
    float filteredDiffMul;
    int glottalMovAvgNum;
    float shapedNoiseMaxMul;
    float shapedNoiseMinMul;
    float gciSpeedChange;
    float secondaryGciAmp;
    // runtime, zeroed by every load
    float tremorPeriod;
    float tremorTargetDeviation;    // fractions of the target fundamental
    float tremorPreviousDeviation;
    float tremorMaxFreqHz;
    float tremorDepthSemitones;
    float tremorTime;  // runtime, zeroed by every load
    float vocalFryAmount;
    int vocalFryCounter;  // runtime
    fm_synth_params fm;
};

struct voice {
    int synthesisType;
    int resynthesisGroup;
    int maxSinusoids;
    float unvoicedGainDb;
    float hiPassNoiseGainDb;
    float voiceAdjustmentDb;
    int reverseGrain;
    float clampFactor;
    float evidenceThreshold;
    float effectiveClampFactor;
    float effectiveEvidenceThreshold;
    float attackTime;
    float effectiveAttackTime;
    int vibratoStrategy;
    float vibratoAmplitude;
    float vibratoTime;
    float vibratoFrequency;
    float vibratoAttackSec;
    int formantStrategy;
    float formantPivot;
    float formantMul;
    float formantConstant;
    int frequencyStrategy;
    float stretchCoefficient;
    float harmRatios[32];
    int harmRatioCount;
    float noiseShiftAmount;
    int skipNoise;
    float sequencer[16];
    int harmony[12];
    int scaledHarmony[12];
    int useTonicScaleDegree;
    float eqSpeed;
    float eqAmount;
    int spectralEqType;
    float eq[61];  // entry 60 repeats entry 0
    int panningType;
    float panLfoSpeed;
    float panLfoAmount;
    float panLfoPhase;
    float panLfoValue;
    float panLfoIncrement;
    float panData[61];  // entry 60 repeats entry 59
    float eqLfoValue;
    float eqLfoPhase;
    float eqLfoIncrement;
    float harmonicEq[33];
    int lfoType;
    float lfoFreq;
    float lfoOnsetTime;
    glottal_synth_params* glottal;  // owned
};

struct resynth_group {
    float busGain;
    int distortionOn;
    int distortionFunction;
    float distortionMultiplier;
    float distortionPostGain;
    int chopperOn;
    int gateSequencer[16];
    int gateSequencerLength;
    float stereoDelaySend;
    int stereoDelaySendOn;
    float gateAttackTime;
    float gateHoldTime;
    float gateReleaseTime;
    int vibratoEnabled;
    float vibratoFrequency;
    float vibratoDepth;
    int ringModEnabled;
    float ringModF0Mul;
    float ringModUnvoicedFreqMul;
    int chorusEnabled;
    float chorusLfoPeriodBeats;
    float chorusLfoDepthSec;
    float chorusWetMixLeftDb;
    float chorusWetMixRightDb;
    float chorusFbLeftDb;
    float chorusFbRightDb;
    int vtfAlterationAlgo;
    float vtfMultiplier;
    float formantExponential;
    float highFreqSmoothing;
    float maxNoiseJitter;
};

struct tesmar_preset {
    int presetSelectionIndex;
    int engineVersion;
    float tempo;
    int suggestedScaleIdx;
    int presetScaleLength;
    int tonicPitchClass;
    int numVoices;
    int usesTdShifter;
    int group1Used;
    int group2Used;
    int usesGlottalVoice;
    int usesPitchCorrection;
    int usesGlottalPulses;
    int usesArp;
    int sequencerLength;
    float grooveTiming;
    voice* voices[TESMAR_MAX_VOICES];  // owned
    float levelAdjustment;
    float nrThreshold;
    float nrRatio;
    resynth_group* group1;  // owned
    resynth_group* group2;  // owned
};

// The engine handle (engine_api.h): its one current preset and the modules a preset is pushed into.
struct engine_api_state;

// A zeroed preset with eight voices (each with its glottal record) and two groups; every voice's FM
// part gets modIndex 7 on operators 1-3 and modIndex 1, feedbackIndex 0.1 on operators 4-5.
// Null when an allocation fails (nothing is left allocated).
tesmar_preset* tesmar_preset_init();
void tesmar_preset_destroy(tesmar_preset* preset);

// Makes the default preset the engine's current preset: the first scale and key, pitch-correction
// strength 0.9, and the preset applied to every module. The current preset is reinitialised in
// place when there is one (the rest of the engine keeps pointers to it). Returns 0, or -1 when the
// first allocation fails.
int load_default_preset(engine_api_state* engine);

// Pushes the preset into the engine's modules: the resynthesis (with the harmony steps rescaled to
// the scale in force), the analyzer's switches, the gates, the group vibratos, ring modulators and
// choruses; pitch correction may warn once more about notes outside its grid. A record other than
// the engine's current preset is copied into the current one first: the modules only ever point
// at the current preset.
void set_tesmar_preset(engine_api_state* engine, tesmar_preset* preset);

// Turns the analyzer's Rd fit on while something reads it: a glottal voice of the current preset or
// the EQ analysis of the statistics' mode. Called whenever either changes.
void update_lf_fit_need(engine_api_state* engine);

// Writes the reset values into all eight voices and both groups of the current preset.
void reset_all_voices_and_groups(engine_api_state* engine);

// Copies every setting of src into dst, keeping dst's own voice, glottal and group records.
void tesmar_preset_copy(tesmar_preset* dst, const tesmar_preset* src);
void reset_synth_group(resynth_group* group);

// For every voice in use: scaledHarmony[k] = harmony[k] × scale_length / presetScaleLength, rounded
// half away from zero. A presetScaleLength below 1 leaves the steps as stored.
void tesmar_preset_rescale_harmony(tesmar_preset* preset, int scale_length);

// The FM routing of an architecture: target of operators 1-5 (0 output, n ≥ 1 modulates operator n,
// -1 not in use). Architectures outside 0-6 leave every operator unused.
void tesmar_preset_fm_arch_targets(int arch, int targets[TESMAR_FM_OPERATORS]);
