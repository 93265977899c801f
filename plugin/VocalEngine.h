#pragma once
// The plug-in's facade of the vocal engine for one engine rate and block size: builds the engine
// and its mastering chain, turns preset text into a parsed preset that the audio thread can load
// without parsing, derives the preset's default control positions, maps strength and speed onto
// the voices' correction settings, and keeps the per-block state around the engine (applied key,
// scale and switches, the FX crossfade against a latency-aligned dry line).
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <cjson/cJSON.h>
#include <juce_core/juce_core.h>

#include "LiveCount.h"
#include "PresetCheck.h"

struct engine_api_state;
struct polish_t;

namespace Lumora
{
class VocalEngine
{
public:
    // A voice's effective clamp factor and attack time (s) as they stood right after the load.
    struct VoiceBase
    {
        float clamp = 0.0f;
        float attack = 0.0f;
    };

    // The control positions a preset implies; a module is on when its bypass parameter is 0.
    struct PresetDefaults
    {
        float strength = 1.0f;
        float speed = 1.0f;
        bool fxOn = true;
        bool compOn = true;
        bool eqOn = true;
        bool echoOn = true;
        bool reverbOn = true;

        bool operator== (const PresetDefaults&) const = default;
    };

    struct JsonDeleter
    {
        void operator() (cJSON* item) const noexcept { cJSON_Delete (item); }
    };

    // A preset parsed for the audio thread. Owned by one thread at a time.
    struct PreparedPreset
    {
        std::unique_ptr<cJSON, JsonDeleter> json;
        bool fxBypassed = false;
        float pitchCorrectionStrength = -1.0f; // −1: the preset gives none, else 0..1
        LiveCount<PreparedPreset> liveCount;
    };

    struct EngineDeleter
    {
        void operator() (engine_api_state* engine) const noexcept;
    };
    struct ChainDeleter
    {
        void operator() (polish_t* chain) const noexcept;
    };

    // Null when the setup refuses the rate or block size (or memory runs out). Allocates.
    static std::unique_ptr<VocalEngine> create (int32_t sampleRate, int32_t vectorSize);

    // Checks and parses a preset text on any thread but the audio thread; null with the reason in
    // `check` when the preset is refused.
    static std::unique_ptr<PreparedPreset> prepare (const juce::String& text, PresetCheck& check);

    // prepare, then loadPrepared on the calling thread.
    PresetCheck loadPreset (const juce::String& text);

    // Loads the parsed preset into the engine and the chain, re-applies key and scale and derives
    // the defaults. Parses and allocates nothing: the audio thread may call it. The caller keeps
    // the prepared preset.
    void loadPrepared (const PreparedPreset& preset) noexcept;

    // loadPrepared into an engine that has been playing (the processor's hand-over): the voices
    // restart as at a sung onset, without what the outgoing ones rendered and nobody heard yet,
    // and a group gate that was off starts shut. The audio thread may call it.
    void takeOver (const PreparedPreset& preset) noexcept;

    // Strength and speed (0..1) as offsets from the voices' own pair, on every voice.
    void setPitchCorrection (float strength, float speed) noexcept;

    // Key 0..11 and scale 0..14, handed to the engine only when they changed. Indices outside the
    // tables are ignored.
    void applyKeyAndScale (int key, int scale) noexcept;

    // FX, compressor, equaliser, echo, reverb on. FX only moves the crossfade's target; the chain
    // modules switch their stage's enabled flag and keep every other setting.
    void applyModuleSwitches (bool fx, bool comp, bool eq, bool echo, bool reverb) noexcept;

    // After engine_api_process over n samples of engineInput: feeds the dry line and, while the FX
    // module is (fading) off, mixes the input delayed by the latency into both outputs.
    void processFxCrossfade (const float* engineInput, float* outL, float* outR, int n) noexcept;

    // The engine and the crossfade over n samples, as the audio path runs them. Once the crossfade
    // has reached dry with the FX module off, the engine rests (its output would be faded out
    // anyway): no analysis or synthesis, its statistics held, only the internal beat clock moved
    // on. Entering the rest it drops its input, overlap-add tails and pitch and phase history, so
    // that switched on again it starts as a new engine would: it runs for `warmUpSamples` with the
    // output still dry, until its frames hold only new input, and then fades in.
    void process (float* engineInput, float* outL, float* outR, int n) noexcept;

    // Starts the analysis frames afresh with hop boundaries where `position` (engine samples of
    // a timeline, the next input sample's) is a whole number of hops: the hop-to-hop history, the
    // input heard so far, the output not yet played, the voice statistics and the learnt noise
    // floor go, so that what the engine heard before does not shape what follows. The latency
    // stays. The audio thread may call it.
    void restartFramesAt (int64_t position) noexcept;

    // The same without cutting off what the engine is playing: the output first crossfades to
    // the latency-aligned dry signal (`position` moving on with the input meanwhile), then the
    // frames restart, and the engine fades back in once it has warmed up on the new input. For a
    // play head that jumps while the sound goes on. The audio thread may call it.
    void restartFramesCovered (int64_t position) noexcept;

    // Engine samples until the next hop boundary, where the next frame is rendered: the first
    // output of a preset loaded now, whose load dropped the frames rendered before, is the
    // sample before it.
    int32_t samplesToNextFrame() const noexcept;

    // The speed control (1 fastest) and a voice's attack time (s): three linear pieces through
    // (1, 0), (0.67, 0.05), (0.34, 0.2), (0, 1).
    static float speedToAttack (float speed) noexcept;
    static float attackToSpeed (float attack) noexcept; // attack clamped to 0..1 first

    struct BaseSettings
    {
        float strength = 0.5f;
        float speed = 0.0f;
    };
    // The voices' own strength and speed: the midpoints of their clamp factors and attack times
    // (0.5 each without voices), clamped to 0..1, the attack midpoint turned into a speed.
    static BaseSettings baseSettingsOf (const std::vector<VoiceBase>& voices) noexcept;

    ~VocalEngine();
    VocalEngine (const VocalEngine&) = delete;
    VocalEngine& operator= (const VocalEngine&) = delete;

    int32_t sampleRate = 0;
    int32_t vectorSize = 0;
    std::unique_ptr<engine_api_state, EngineDeleter> engine;
    std::unique_ptr<polish_t, ChainDeleter> chain; // declared after the engine: freed first (it reads the engine's statistics)
    std::vector<float> interleaved;                // 2 × vectorSize, the chain's work buffer
    int32_t latencySamples = 0;
    std::vector<VoiceBase> voiceBases;
    float voiceStrength = 1.0f;
    float voiceSpeed = 1.0f;
    PresetDefaults defaults;
    float lastStrength = -1.0f;
    float lastSpeed = -1.0f;
    int32_t lastKey = -1;
    int32_t lastScale = -1;
    bool fxOn = true;
    bool compOn = true;
    bool eqOn = true;
    bool echoOn = true;
    bool reverbOn = true;
    std::vector<float> dryLine;
    int32_t dryPos = 0;
    float fxMix = 1.0f;
    float fxStep = 0.0f;
    bool resting = false;         // FX off and the crossfade at dry: the engine does nothing
    int32_t warmUpSamples = 0;    // latency plus one analysis frame, engine samples
    int32_t warmUpLeft = 0;       // of a resumed engine, before the crossfade may leave dry
    int32_t restartFadeSamples = 1; // the crossfade around a covered restart, each way
    float restartStep = 0.0f;     // its step
    bool covering = false;        // a covered restart: from its request until the fade back in ends
    bool restartDue = false;      // requested, not yet done: waits for the crossfade to reach dry
    int32_t restartIn = 0;        // samples until then
    int64_t restartPosition = 0;  // where the next input sample falls on the timeline, engine samples
    std::vector<float> newNoiseProfile; // fft_len / 2 values: a new engine's noise profile
    double lastBeat = std::numeric_limits<double>::quiet_NaN(); // the host position of the last block: none yet
    float pitch = 0.0f;
    uint32_t seenGridClamps = 0; // the engine's grid-clamp count the processor last passed on
    LiveCount<VocalEngine> liveCount;

private:
    VocalEngine() = default;
    void rest() noexcept;
    // The engine (or its rest) and the crossfade over n samples.
    void run (float* engineInput, float* outL, float* outR, int n) noexcept;
    // Pushes n input samples through the latency line, the delayed ones into `dry` unless null.
    void delayDry (const float* in, float* dry, int n) noexcept;
};
} // namespace Lumora
