#pragma once
// The plug-in's audio processor: identity towards the host, the parameters, the current preset,
// the engine built for the host's rate and block size, and the audio path around it (decimation
// at high rates, dry rings for bypass and pass-through, output level, meters, the lock-free
// hand-over of prepared presets to the audio thread).
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "AccountService.h"
#include "Analytics.h"
#include "Parameters.h"
#include "PresetCheck.h"
#include "PresetRecord.h"
#include "VocalEngine.h"

struct biquad_state;
struct resampler_state;

namespace Lumora
{
// The audio path's state. prepareToPlay and the audio thread change it; the message thread only
// touches the hand-over slots (publish into `pending`, empty `garbage`).
struct LumoraAudio
{
    using PreparedPreset = VocalEngine::PreparedPreset;

    static constexpr int garbageSlots = 8;

    LumoraAudio() = default;
    ~LumoraAudio();

    // Message thread: frees the prepared presets the audio thread parked. `pending` and
    // `overflow` are left alone.
    void collectGarbage() noexcept;

    // Makes a prepared preset the newest one waiting for the audio thread, tagged with the load
    // generation it was made under; returns an earlier one the audio thread has not taken yet.
    // The processor publishes only under its preset lock. Never the audio thread.
    std::unique_ptr<PreparedPreset> publish (std::unique_ptr<PreparedPreset> preset, int32_t loadGeneration);

    // Frees the waiting preset unless it was published under `currentGeneration`, i.e. by a load
    // newer than everything else. Never the audio thread; the processor calls it under its preset
    // lock, so that no publication falls between reading the tag and the slot.
    void dropStalePending (int32_t currentGeneration) noexcept;

    // Audio thread: takes the waiting preset (if any), loads it into the engine when there is one,
    // and parks it for the message thread to free. While every parking place is full the waiting
    // preset is left for a later block. Allocates and frees nothing.
    void takeOverPending() noexcept;

    // Audio thread, at the start of a block and of every chunk: a waiting preset is taken once the
    // processed signal has faded out for it (everything a load switches at once, levels, filters,
    // voices, then goes unheard), and the processed signal fades back in once the new preset's
    // first frame is heard (see advanceHandIn). True when a preset was taken just now.
    bool advanceHandOver() noexcept;

    // Audio thread, after each chunk of n host samples: counts down the wait for the taken preset's
    // first frame, and starts its fade in when that frame is heard.
    void advanceHandIn (int32_t n) noexcept;

    // Audio thread, at the start of a block: whether the host bypasses it. The output crossfades
    // between the processed signal and the dry one; the engine runs on meanwhile, so that neither
    // side is ever stale.
    void setBypassed (bool on) noexcept;

    // A share of the output that moves linearly to its target over a number of samples.
    struct Ramp
    {
        float value = 1.0f;
        float target = 1.0f;
        float step = 0.0f;
        int32_t left = 0; // samples until the target

        void to (float newTarget, int32_t samples) noexcept;
        void jump (float newValue) noexcept;
        float next() noexcept;
        bool settled() const noexcept { return left == 0; }
    };

    // Audio thread: parks a taken preset in the first free garbage slot, else in `overflow`;
    // false (and nothing parked) when both are full.
    bool park (PreparedPreset* preset) noexcept;
    void moveOverflowToGarbage() noexcept;

    // Audio thread (or prepare): sets the engine's sequencer from the host's position `ppq`
    // (quarter notes) of the next block's first sample. The engine's output leaves `latency`
    // samples after its input and the host takes that back off, so the engine's next output
    // sample belongs that much before the block. The sequencer runs on at the engine's tempo.
    void startSequencerAt (double ppq) noexcept;

    // The host's position as one block sees it.
    struct HostPosition
    {
        bool present = false;         // the host told one for this block
        bool playing = false;
        std::optional<int64_t> time;  // timeline sample of the block's first sample
        std::optional<double> beat;   // quarter notes
        int bpm = 120;
    };

    // Audio thread, before a block of `blockLength` host samples. Where the transport starts or
    // the play head jumps, the engine starts its analysis frames afresh on the timeline's grid, so
    // that what the host ran before (how many blocks, or where it played) does not decide where
    // the frames fall in the take: at a start at once (what the engine was playing belongs before
    // the take), at a jump during playback behind a short crossfade to the dry signal, so that
    // the sound goes on. A block without a position continues the last one: LV2 hosts tell the
    // position only where the transport starts, stops or jumps. True when the transport starts.
    bool followTimeline (const HostPosition& position, int32_t blockLength) noexcept;

    double sampleRate = 44100.0;
    int32_t maxBlock = 512;
    int32_t ringCount = 1;
    int32_t decimation = 1;
    int32_t engineRate = 0;
    int32_t engineBlock = 0;
    int32_t latency = 0;
    std::unique_ptr<VocalEngine> engine;
    std::atomic<PreparedPreset*> pending { nullptr };
    std::array<std::atomic<PreparedPreset*>, garbageSlots> garbage {};
    PreparedPreset* overflow = nullptr;
    std::atomic<int32_t> pendingGeneration { -1 }; // load generation of what `pending` holds
    biquad_state* antiAlias = nullptr;
    resampler_state* upsamplerLeft = nullptr;
    resampler_state* upsamplerRight = nullptr;
    int32_t phase = 0;
    std::vector<float> engineIn;
    std::vector<float> engineLeft, engineRight;
    std::vector<float> scratchLeft, scratchRight;
    std::vector<float> fifoLeft, fifoRight;
    int32_t fifoFill = 0;
    std::vector<std::vector<float>> dryRings;
    bool transportPlaying = false;   // as the host last told it
    bool timelineMoving = false;     // the transport plays and its timeline sample is known
    bool secondChannelHeard = false; // the second input carried a non-zero sample since the prepare
    int64_t nextTimelineSample = 0;  // where the next block starts if the play head did not jump
    Ramp wetShare, dryShare;         // the output's processed and dry shares
    int32_t bypassFade = 1;          // host samples of the bypass crossfade
    int32_t handOverFade = 1;        // host samples of a preset's fade out
    int32_t handInFade = 1;          // host samples of the next preset's fade in
    bool mixStarted = false;         // the first block since the prepare has set the shares
    bool bypassed = false;           // the host bypasses the current block
    bool handingOver = false;        // the processed signal fades out for a waiting preset
    int32_t handInWait = 0;          // host samples until the taken preset's first frame is heard

    JUCE_DECLARE_NON_COPYABLE (LumoraAudio)
};

class LumoraProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    enum class LoadMode : int
    {
        applyDefaults = 0,
        keepParameters = 1
    };

    // The engine runs at these rates only; a host rate maps onto them by decimation.
    struct RatePlan
    {
        int32_t decimation = 1;
        int32_t engineRate = 0; // 0: no engine, the input passes through
        int32_t engineBlock = 0;
    };
    static RatePlan planFor (double hostRate, int32_t maxBlock) noexcept;

    // Chunks never exceed this many samples, whatever block the host announces: the engine's
    // setup refuses blocks over half a second and the resampler's buffer bounds an upsampled
    // chunk. Longer host blocks are cut like any block longer than announced.
    static constexpr int32_t maxChunk = 8192;

    LumoraProcessor();
    ~LumoraProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int) override;
    const juce::String getProgramName (int) override;
    void changeProgramName (int, const juce::String&) override;
    void getStateInformation (juce::MemoryBlock&) override;
    void setStateInformation (const void*, int) override;
    bool isBusesLayoutSupported (const BusesLayout&) const override;

    // A copy of the current preset record, taken under the preset lock.
    PresetRecord getCurrentPreset() const;

    // An engine for the current engine rate and block with the record's preset loaded; null when
    // the engine cannot be built or the preset is refused (the reason then in `check`).
    std::unique_ptr<VocalEngine> createEngineFor (const PresetRecord& record, PresetCheck& check) const;

    // The record's preset parsed for the audio thread, its defaults read through a temporary
    // engine. Uses no processor state, so a loader job may call it at any time.
    static std::unique_ptr<VocalEngine::PreparedPreset> preparePreset (const PresetRecord& record, int32_t rate,
                                                                       int32_t block,
                                                                       VocalEngine::PresetDefaults& defaults);

    // Message thread: sets strength, speed and the five switches to the defaults and remembers
    // them as the current preset's.
    void applyPresetDefaults (const VocalEngine::PresetDefaults& defaults, bool gesture);

    // Message thread: makes the record current and prepares it on the loader thread; the result
    // is published on the message thread unless a newer load, prepare or restore came in between.
    // Before the first prepare, or while no engine runs, only the defaults come back (applied or
    // remembered by the mode); the next prepareToPlay builds the engine from the record and keeps
    // the parameters as they are then.
    void prepareLoad (const PresetRecord& record, LoadMode mode);

    // The current preset's defaults as last applied or remembered (any thread).
    VocalEngine::PresetDefaults getPresetDefaults() const;

    // The engine rate and block a load may prepare for: both 0 while no engine can take a preset
    // (before the first prepare, or at a host rate without an engine).
    struct LoadTarget
    {
        int32_t rate = 0;
        int32_t block = 0;
    };
    LoadTarget getLoadTarget() const noexcept;

    juce::ChangeBroadcaster changes;
    Parameters parameters;

    // The parameters' plain values, read lock-free by the audio thread and the window.
    struct RawValues
    {
        std::atomic<float>* key = nullptr;
        std::atomic<float>* scale = nullptr;
        std::atomic<float>* strength = nullptr;
        std::atomic<float>* speed = nullptr;
        std::atomic<float>* output = nullptr;
        std::array<std::atomic<float>*, 5> bypass {};
    } raw;
    juce::RangedAudioParameter* keyParameter = nullptr;
    juce::RangedAudioParameter* scaleParameter = nullptr;

    LumoraAudio audio;
    int32_t ringPos = 0;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGain { 0.0f };
    std::atomic<float> peakLeft { 0.0f };
    std::atomic<float> peakRight { 0.0f };
    std::atomic<bool> clipped { false };
    std::atomic<float> pitch { 0.0f };
    juce::SharedResourcePointer<AccountService> account;
    juce::SharedResourcePointer<Analytics> analytics;
    bool startReported = false;
    double lastSampleRate = 0.0;
    int32_t lastBlockSize = 0;
    // Guards `currentPreset` and `presetDefaults`, and makes each hand-over decision one step:
    // the generation check with the publication, a new record with its generation. Never taken
    // by the audio thread, and never held while the host is notified.
    juce::CriticalSection presetLock;
    PresetRecord currentPreset;
    // The current record's defaults are still due to reach the parameters: set by a load with
    // applyDefaults (and at construction, and by a restore without parameters), cleared when a
    // hand-back, a prepare's defaults call or a restore settles them. Kept across stale calls: a
    // host that prepares twice before the message loop runs must not lose the request.
    std::atomic<bool> applyDefaultsOnPrepare { true };
    VocalEngine::PresetDefaults presetDefaults; // under presetLock
    std::atomic<bool> hasDefaults { false };
    int32_t editorWidth = 760;
    int32_t editorHeight = 480;
    std::atomic<bool> hostPlaying { false };
    std::atomic<bool> prepared { false };
    std::atomic<int32_t> generation { 0 };
    juce::ThreadPool loader { 1 };

    // Key and scale set by MIDI controllers 102 and 103 on the audio thread. The block's snapshot
    // reads them at once; the message thread hands them to the parameters (and so to the host)
    // later, since telling the host takes locks. −1: none waiting.
    std::atomic<int32_t> midiKey { -1 };
    std::atomic<int32_t> midiScale { -1 };
    // Tuning reads past the pitch grid that the engine counted on the audio thread since the
    // message thread last looked, and the last index; reported from there.
    std::atomic<uint32_t> gridClamps { 0 };
    std::atomic<int32_t> gridClampIndex { 0 };

    // Message thread (the timer runs both): hands a waiting MIDI key or scale to its parameter,
    // notifying the host when the value changes; reports what the audio thread counted (engine
    // messages held back, grid clamps of this preset), one line each.
    void publishMidiChanges();
    void reportAudioThreadDiagnostics();

private:
    void timerCallback() override;

    class Settle;
    // Message thread (or the restoring thread): when `loadGeneration` is still current, publishes
    // the prepared preset (if any) and makes the defaults the current preset's, applying them to
    // the parameters when they are due. A stale call frees the preset and changes nothing.
    void settle (int32_t loadGeneration, std::unique_ptr<VocalEngine::PreparedPreset> preset,
                 const VocalEngine::PresetDefaults& defaults, bool gesture);
    // Posts `settle` to the message thread; without a message loop the call and its preset are
    // dropped at once.
    void postSettle (int32_t loadGeneration, std::unique_ptr<VocalEngine::PreparedPreset> preset,
                     const VocalEngine::PresetDefaults& defaults, bool gesture);
    static void postSettle (const juce::WeakReference<LumoraProcessor>& processor, int32_t loadGeneration,
                            std::unique_ptr<VocalEngine::PreparedPreset> preset,
                            const VocalEngine::PresetDefaults& defaults, bool gesture);
    void setDefaultParameters (const VocalEngine::PresetDefaults& defaults, bool gesture);
    void dropStalePending();
    void collectDiagnostics (VocalEngine& engine) noexcept;

    int32_t gridReportGeneration = -1; // message thread: the load generation last reported

    // Message thread, as an LV2 plug-in only: tells the host every parameter's value once more
    // whenever the audio thread starts or resumes running blocks (see the definition).
    void announceValuesOnStart();
    std::atomic<uint32_t> blocksRun { 0 }; // audio thread: blocks run, bypassed ones too
    uint32_t blocksSeen = 0;               // message thread: blocksRun at the last timer tick
    bool blocksWereRunning = false;        // message thread: blocks ran before the last tick

    // Rate (high half) and block (low half) of LoadTarget, written by prepareToPlay under
    // presetLock together with its generation step.
    std::atomic<int64_t> loadTarget { 0 };

    struct Snapshot
    {
        int key = 0;
        int scale = 0;
        float strength = 1.0f;
        float speed = 1.0f;
        float outputDb = 0.0f;
        std::array<bool, 5> on { true, true, true, true, true };
    };
    static float outputFactor (float decibels) noexcept; // the output level's gain
    void handleMidi (const juce::MidiBuffer& midi);
    Snapshot snapshot() const noexcept;
    static void applySnapshot (VocalEngine& engine, const Snapshot& s) noexcept;
    LumoraAudio::HostPosition followHostPosition();
    // processBlock and processBlockBypassed: the same path, the host's bypass only moving the
    // output's mix.
    void process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed);
    void processChunk (juce::AudioBuffer<float>& buffer, int start, int n, float& peakL, float& peakR);
    void writeDryRings (const juce::AudioBuffer<float>& buffer, int start, int n) noexcept;
    // The dry input `latency` samples back; `firstOnly`: the first channel on both sides.
    void readDry (int32_t p0, int i, float& left, float& right, bool firstOnly = false) const noexcept;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LumoraProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LumoraProcessor)
};
} // namespace Lumora
