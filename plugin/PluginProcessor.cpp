#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "EngineLog.h"
#include "LumoraEditor.h"
#include "Platform.h"
#include "PresetState.h"
#include "StarterPresets.h"
#include "kit/denormals.h"
#include "kit/vector.h"
#include "vocoder/biquad.h"
#include "vocoder/engine_api.h"
#include "vocoder/kesh_util.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/resampler.h"

namespace Lumora
{
namespace
{
    // A bypass crossfades over this; a preset change fades out over this.
    constexpr double bypassFadeSeconds = 0.01;
    constexpr double handOverFadeSeconds = 0.005;
    // The incoming preset's fade in: its first frame starts its voices at full level mid-note, as
    // a sung onset never does, and a compressor of the incoming chain takes this long to catch up.
    constexpr double handInFadeSeconds = 0.08;

    // The first starter preset's defaults, read once per process (they do not depend on the rate):
    // what a processor shows before its first prepare.
    std::optional<VocalEngine::PresetDefaults> firstStarterDefaults()
    {
        static const auto defaults = []() -> std::optional<VocalEngine::PresetDefaults> {
            const auto& starters = StarterPresets::all();
            VocalEngine::PresetDefaults d;
            if (starters.empty() || LumoraProcessor::preparePreset (starters.front(), 48000, 512, d) == nullptr)
                return std::nullopt;
            return d;
        }();
        return defaults;
    }
} // namespace

//==============================================================================
// Hand-over slots

LumoraAudio::~LumoraAudio()
{
    delete pending.exchange (nullptr);
    collectGarbage();
    delete overflow;
    overflow = nullptr;
    if (antiAlias != nullptr)
        biquad_destroy (antiAlias);
    if (upsamplerLeft != nullptr)
        resampler_destroy (upsamplerLeft);
    if (upsamplerRight != nullptr)
        resampler_destroy (upsamplerRight);
    // The buffers go with the members; the engine last.
    engine.reset();
}

void LumoraAudio::collectGarbage() noexcept
{
    for (auto& slot : garbage)
        delete slot.exchange (nullptr);
}

std::unique_ptr<LumoraAudio::PreparedPreset> LumoraAudio::publish (std::unique_ptr<PreparedPreset> preset,
                                                                   int32_t loadGeneration)
{
    pendingGeneration.store (loadGeneration);
    return std::unique_ptr<PreparedPreset> (pending.exchange (preset.release()));
}

void LumoraAudio::dropStalePending (int32_t currentGeneration) noexcept
{
    auto* waiting = pending.exchange (nullptr);
    if (waiting == nullptr)
        return;
    if (pendingGeneration.load() == currentGeneration)
    {
        // Published by the newest load: the new engine takes it at its first block. Should an
        // even newer one have arrived meanwhile, that one stays instead.
        PreparedPreset* expected = nullptr;
        if (pending.compare_exchange_strong (expected, waiting))
            return;
    }
    delete waiting;
}

void LumoraAudio::moveOverflowToGarbage() noexcept
{
    if (overflow == nullptr)
        return;
    for (auto& slot : garbage)
    {
        PreparedPreset* expected = nullptr;
        if (slot.compare_exchange_strong (expected, overflow))
        {
            overflow = nullptr;
            return;
        }
    }
}

bool LumoraAudio::park (PreparedPreset* preset) noexcept
{
    for (auto& slot : garbage)
    {
        PreparedPreset* expected = nullptr;
        if (slot.compare_exchange_strong (expected, preset))
            return true;
    }
    if (overflow == nullptr)
    {
        overflow = preset;
        return true;
    }
    return false;
}

void LumoraAudio::takeOverPending() noexcept
{
    moveOverflowToGarbage();
    // `overflow` still full means every garbage slot is too (the message thread has not freed
    // anything for a while): the waiting preset stays where it is and the current one keeps
    // playing, since taking it would leave the audio thread to free it. An empty `overflow` is a
    // place only this thread fills, so the park below always succeeds.
    if (overflow != nullptr)
        return;
    auto* taken = pending.exchange (nullptr);
    if (taken == nullptr)
        return;
    if (engine != nullptr)
        engine->takeOver (*taken);
    moveOverflowToGarbage();
    [[maybe_unused]] const bool parked = park (taken);
    jassert (parked);
}

bool LumoraAudio::advanceHandOver() noexcept
{
    if (handingOver)
    {
        if (! wetShare.settled())
            return false;
        handingOver = false;
        takeOverPending();
        // The load dropped what the outgoing voices had rendered: the engine is silent until its
        // next frame, and a fade in over that silence would leave the new voices to start at full
        // level (and a compressor to catch them late). The fade in waits for that frame through
        // the upsampler's lag and what the FIFO holds.
        handInWait = 0;
        if (engine != nullptr && engineRate > 0)
            handInWait = fifoFill + (engine->samplesToNextFrame() + (decimation > 1 ? 6 : 0)) * decimation;
        if (handInWait == 0)
            wetShare.to (bypassed ? 0.0f : 1.0f, handInFade);
        return true;
    }
    if (pending.load() == nullptr)
        return false;
    // With no place to park it the preset waits (see takeOverPending), and nothing fades.
    moveOverflowToGarbage();
    if (overflow != nullptr)
        return false;
    // Nothing processed is heard (no engine, or the host bypasses): no need to wait.
    if (engine == nullptr || (wetShare.settled() && wetShare.value == 0.0f))
    {
        takeOverPending();
        return true;
    }
    handingOver = true;
    wetShare.to (0.0f, handOverFade);
    return false;
}

void LumoraAudio::advanceHandIn (int32_t n) noexcept
{
    if (handInWait <= 0)
        return;
    handInWait = std::max (0, handInWait - n);
    if (handInWait == 0)
        wetShare.to (bypassed ? 0.0f : 1.0f, handInFade);
}

void LumoraAudio::setBypassed (bool on) noexcept
{
    if (! mixStarted)
    {
        // The first block after a prepare starts as it is: no crossfade from a state never heard.
        mixStarted = true;
        bypassed = on;
        wetShare.jump (on ? 0.0f : 1.0f);
        dryShare.jump (on ? 1.0f : 0.0f);
        return;
    }
    if (on == bypassed)
        return;
    bypassed = on;
    dryShare.to (on ? 1.0f : 0.0f, bypassFade);
    if (! handingOver && handInWait == 0)
        wetShare.to (on ? 0.0f : 1.0f, bypassFade);
}

void LumoraAudio::Ramp::to (float newTarget, int32_t samples) noexcept
{
    target = newTarget;
    left = value == target ? 0 : std::max (1, samples);
    step = left > 0 ? (target - value) / static_cast<float> (left) : 0.0f;
}

void LumoraAudio::Ramp::jump (float newValue) noexcept
{
    value = target = newValue;
    left = 0;
    step = 0.0f;
}

float LumoraAudio::Ramp::next() noexcept
{
    if (left > 0)
        value = --left == 0 ? target : value + step;
    return value;
}

bool LumoraAudio::followTimeline (const HostPosition& position, int32_t blockLength) noexcept
{
    if (! position.present)
    {
        if (timelineMoving)
            nextTimelineSample += blockLength;
        return false;
    }
    const bool started = position.playing && ! transportPlaying;
    transportPlaying = position.playing;
    if (! position.playing || ! position.time.has_value())
    {
        timelineMoving = false;
        return started;
    }
    const int64_t time = *position.time;
    if ((! timelineMoving || time != nextTimelineSample) && engine != nullptr)
    {
        // The engine's next input sample is the host's sample `phase` of the block, at the engine
        // rate; floored, so that positions before the timeline's zero keep the same grid.
        const int64_t at = time + phase;
        const int64_t engineSample = at >= 0 ? at / decimation : -((-at + decimation - 1) / decimation);
        if (timelineMoving)
            engine->restartFramesCovered (engineSample);
        else
            engine->restartFramesAt (engineSample);
    }
    timelineMoving = true;
    nextTimelineSample = time + blockLength;
    return started;
}

void LumoraAudio::startSequencerAt (double ppq) noexcept
{
    if (engine == nullptr)
        return;
    engine_api_state* e = engine->engine.get();
    // At a decimating rate the engine's next input sample is the host's sample `phase` of the block.
    double beats = ppq + (phase - latency) * static_cast<double> (engine_api_tempo (e)) / (60.0 * sampleRate);
    if (! std::isfinite (beats))
        return;
    // Into the bar when negative, by a modulo: a far negative position must not hold up the audio
    // thread. Within the engine's 32 beats in double precision, before single precision takes it.
    if (beats < 0.0)
        beats = std::fmod (beats, 4.0) + 4.0;
    engine_api_set_beat_and_tick (e, static_cast<float> (std::fmod (beats, 32.0)));
}

//==============================================================================
// Identity and lifecycle

LumoraProcessor::LumoraProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this)
{
    raw.key = parameters.getRawParameterValue (ParamIDs::key);
    raw.scale = parameters.getRawParameterValue (ParamIDs::scale);
    raw.strength = parameters.getRawParameterValue (ParamIDs::strength);
    raw.speed = parameters.getRawParameterValue (ParamIDs::speed);
    raw.output = parameters.getRawParameterValue (ParamIDs::output);
    for (size_t i = 0; i < raw.bypass.size(); ++i)
        raw.bypass[i] = parameters.getRawParameterValue (ParamIDs::bypass[i]);
    keyParameter = parameters.getParameter (ParamIDs::key);
    scaleParameter = parameters.getParameter (ParamIDs::scale);
    jassert (raw.key != nullptr && raw.output != nullptr && keyParameter != nullptr && scaleParameter != nullptr);

    setRateAndBufferSizeDetails (44100.0, 512);

    if (const auto& starters = StarterPresets::all(); ! starters.empty())
    {
        currentPreset = starters.front();
        // Without audio (a Standalone without a device, a host before its first prepare) the
        // controls show the preset's own positions all the same.
        if (const auto defaults = firstStarterDefaults(); defaults.has_value())
            applyPresetDefaults (*defaults, false);
    }

    // Made here, on the constructing thread, so that prepareToPlay's weak references share it.
    const juce::WeakReference<LumoraProcessor> self (this);

    // The engine's messages: never written from the audio thread.
    EngineLog::install();

    // JUCE 7's pool cannot name its thread; the first job does.
    loader.addJob ([] { juce::Thread::setCurrentThreadName ("Lumora preset loader"); });

    startTimer (250);
}

LumoraProcessor::~LumoraProcessor()
{
    stopTimer();
    loader.removeAllJobs (true, 10000);
    // Posted calls and loader jobs still under way now find the processor gone.
    masterReference.clear();
    // The members go in reverse order: the loader (its thread ends), the shared services, then
    // the audio state with its parked presets and the engine, then the parameters.
}

const juce::String LumoraProcessor::getName() const { return "Tesmar Lumora"; }
void LumoraProcessor::releaseResources() {}
double LumoraProcessor::getTailLengthSeconds() const { return 0.0; }
bool LumoraProcessor::acceptsMidi() const { return true; }
bool LumoraProcessor::producesMidi() const { return false; }
bool LumoraProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* LumoraProcessor::createEditor() { return new LumoraEditor (*this); }
bool LumoraProcessor::hasEditor() const { return true; }
int LumoraProcessor::getNumPrograms() { return 1; }
int LumoraProcessor::getCurrentProgram() { return 0; }
void LumoraProcessor::setCurrentProgram (int) {}
const juce::String LumoraProcessor::getProgramName (int) { return {}; }
void LumoraProcessor::changeProgramName (int, const juce::String&) {}

//==============================================================================
// Saved state

void LumoraProcessor::getStateInformation (juce::MemoryBlock& block)
{
    auto* params = new juce::DynamicObject();
    for (auto* parameter : getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (ranged->getParameterID().isNotEmpty())
                params->setProperty (ranged->getParameterID(),
                                     static_cast<double> (ranged->convertFrom0to1 (ranged->getValue())));
    // A MIDI key or scale the message thread has not handed to its parameter yet is the one in force.
    if (const auto key = midiKey.load(); key >= 0)
        params->setProperty (keyParameter->getParameterID(), static_cast<double> (key));
    if (const auto scale = midiScale.load(); scale >= 0)
        params->setProperty (scaleParameter->getParameterID(), static_cast<double> (scale));

    const auto text = PresetState::write (getCurrentPreset(), juce::var (params));
    block.reset();
    block.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void LumoraProcessor::setStateInformation (const void* data, int size)
{
    if (data == nullptr || size == 0)
        return;
    // A negative size: up to the terminating zero.
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (data), size < 0 ? -1 : size);
    auto state = PresetState::read (text);
    if (! state.has_value())
        return;

    const auto& starters = StarterPresets::all();
    auto record = std::move (state->record);
    if (record.data.isEmpty() && ! starters.empty())
        record = starters.front();

    // The record and its generation in one step: a hand-back that has not published yet is stale
    // from here on, and one that has is replaced below.
    int32_t g = 0;
    {
        const juce::ScopedLock sl (presetLock);
        currentPreset = record;
        g = ++generation;
        applyDefaultsOnPrepare.store (! state->hasParams);
        hasDefaults.store (false);
    }

    if (state->hasParams)
    {
        // The restored values are newer than a MIDI key or scale still waiting for its parameter.
        midiKey.store (-1);
        midiScale.store (-1);
        for (const auto& member : state->params.getDynamicObject()->getProperties())
            if (member.value.isInt() || member.value.isInt64() || member.value.isDouble() || member.value.isBool())
                parameters.set (member.name.toString(), static_cast<float> (static_cast<double> (member.value)), false);
    }

    // Without an engine yet the defaults are read all the same, so restored edits show as edits
    // before audio runs; the next prepare builds its engine from the record.
    const auto target = getLoadTarget();
    const bool engineRuns = target.rate > 0;
    const LoadTarget reader = engineRuns ? target : LoadTarget { 48000, 512 };
    {
        VocalEngine::PresetDefaults defaults;
        auto ready = preparePreset (record, reader.rate, reader.block, defaults);
        // A preset the engine refuses plays as the next prepare would build it: the first starter
        // preset. The record stays, so the project keeps its preset.
        if (ready == nullptr && ! starters.empty())
        {
            defaults = {};
            ready = preparePreset (starters.front(), reader.rate, reader.block, defaults);
        }
        const bool read = ready != nullptr;
        if (! engineRuns)
            ready.reset();
        if (read)
            settle (g, std::move (ready), defaults, false);
    }
    changes.sendChangeMessage();
}

bool LumoraProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    // The VST3 wrapper keeps its own record of each bus's channels. A host that asks for a
    // one-channel input and then goes on with two (a mono request it does not keep, or one it
    // names differently from the wrapper) leaves that record at one channel while two arrive, and
    // the wrapper then hands processBlock a silent buffer, or reads past its own. So the VST3
    // takes two input channels only; a mono track feeds the first, the one the engine reads.
    const bool monoOk = wrapperType != wrapperType_VST3;
    const bool inputOk = (monoOk && in == juce::AudioChannelSet::mono()) || in == juce::AudioChannelSet::stereo();
    return inputOk && out == juce::AudioChannelSet::stereo();
}

void LumoraProcessor::timerCallback()
{
    audio.collectGarbage();
    publishMidiChanges();
    reportAudioThreadDiagnostics();
    announceValuesOnStart();
}

void LumoraProcessor::announceValuesOnStart()
{
    // The framework's LV2 wrapper sends the host a parameter's value only when it changes and
    // answers no request for values, so a host that learns values from those messages (and not
    // from the description's defaults) never hears of one that keeps its default, nor of those
    // sent in a block whose output it drops, as in the latency probe hosts run at load. Telling
    // every value again when blocks start to run makes up for both.
    if (wrapperType != wrapperType_LV2)
        return;
    const auto blocks = blocksRun.load (std::memory_order_relaxed);
    const bool running = blocks != blocksSeen;
    blocksSeen = blocks;
    if (running && ! blocksWereRunning)
        for (auto* parameter : getParameters())
            parameter->sendValueChangedMessageToListeners (parameter->getValue());
    blocksWereRunning = running;
}

void LumoraProcessor::publishMidiChanges()
{
    const std::pair<std::atomic<int32_t>*, juce::RangedAudioParameter*> pairs[] = { { &midiKey, keyParameter },
                                                                                     { &midiScale, scaleParameter } };
    for (const auto& [slot, parameter] : pairs)
    {
        int32_t index = slot->load();
        if (index < 0)
            continue;
        const float normalised = parameter->convertTo0to1 (static_cast<float> (index));
        if (std::abs (normalised - parameter->getValue()) >= 1.0e-6f)
            parameter->setValueNotifyingHost (normalised);
        // The parameter holds the value now; a newer controller value that came meanwhile stays.
        slot->compare_exchange_strong (index, -1);
    }
}

void LumoraProcessor::reportAudioThreadDiagnostics()
{
    EngineLog::reportHeldBack();
    // Once per preset: a preset that clamps does so on every voiced hop.
    const auto clamps = gridClamps.exchange (0);
    const auto g = generation.load();
    if (clamps > 0 && g != gridReportGeneration)
    {
        gridReportGeneration = g;
        EngineLog::write ("Tesmar Lumora: the preset's harmony takes a voice past the pitch grid (grid index "
                          + juce::String (gridClampIndex.load()) + "); the voice is held at the grid's end");
    }
}

//==============================================================================
// Presets and engines

PresetRecord LumoraProcessor::getCurrentPreset() const
{
    const juce::ScopedLock sl (presetLock);
    return currentPreset;
}

std::unique_ptr<VocalEngine> LumoraProcessor::createEngineFor (const PresetRecord& record, PresetCheck& check) const
{
    auto engine = VocalEngine::create (audio.engineRate, audio.engineBlock);
    if (engine == nullptr)
        return nullptr;
    check = engine->loadPreset (record.data);
    if (! check.isOk())
        return nullptr;
    return engine;
}

std::unique_ptr<VocalEngine::PreparedPreset> LumoraProcessor::preparePreset (const PresetRecord& record, int32_t rate,
                                                                             int32_t block,
                                                                             VocalEngine::PresetDefaults& defaults)
{
    PresetCheck check;
    auto preset = VocalEngine::prepare (record.data, check);
    if (preset == nullptr)
        return nullptr;
    // A temporary engine reads the defaults; the live engine is not touched.
    auto reader = VocalEngine::create (rate, block);
    if (reader == nullptr)
        return nullptr;
    reader->loadPrepared (*preset);
    defaults = reader->defaults;
    return preset;
}

void LumoraProcessor::applyPresetDefaults (const VocalEngine::PresetDefaults& defaults, bool gesture)
{
    {
        const juce::ScopedLock sl (presetLock);
        presetDefaults = defaults;
        hasDefaults.store (true);
        applyDefaultsOnPrepare.store (false);
    }
    setDefaultParameters (defaults, gesture);
}

void LumoraProcessor::setDefaultParameters (const VocalEngine::PresetDefaults& defaults, bool gesture)
{
    parameters.set (ParamIDs::strength, defaults.strength, gesture);
    parameters.set (ParamIDs::speed, defaults.speed, gesture);
    const std::array<bool, 5> on { defaults.fxOn, defaults.compOn, defaults.eqOn, defaults.echoOn, defaults.reverbOn };
    for (size_t i = 0; i < on.size(); ++i)
        parameters.set (ParamIDs::bypass[i], on[i] ? 0.0f : 1.0f, gesture);
}

VocalEngine::PresetDefaults LumoraProcessor::getPresetDefaults() const
{
    const juce::ScopedLock sl (presetLock);
    return presetDefaults;
}

LumoraProcessor::LoadTarget LumoraProcessor::getLoadTarget() const noexcept
{
    const auto packed = loadTarget.load();
    return { static_cast<int32_t> (packed >> 32), static_cast<int32_t> (packed & 0xffffffff) };
}

void LumoraProcessor::settle (int32_t loadGeneration, std::unique_ptr<VocalEngine::PreparedPreset> preset,
                              const VocalEngine::PresetDefaults& defaults, bool gesture)
{
    std::unique_ptr<VocalEngine::PreparedPreset> displaced;
    bool apply = false;
    {
        // Check and publish in one step: a restore or load on another thread moves the generation
        // under this lock, so a preset that passes the check here is still the current record's.
        const juce::ScopedLock sl (presetLock);
        if (generation.load() != loadGeneration)
            return;
        if (preset != nullptr)
            displaced = audio.publish (std::move (preset), loadGeneration);
        presetDefaults = defaults;
        hasDefaults.store (true);
        apply = applyDefaultsOnPrepare.exchange (false);
    }
    // The host hears of parameter changes outside the lock.
    if (apply && generation.load() == loadGeneration)
        setDefaultParameters (defaults, gesture);
    changes.sendChangeMessage();
}

class LumoraProcessor::Settle : public juce::MessageManager::MessageBase
{
public:
    Settle (juce::WeakReference<LumoraProcessor> p, int32_t g, std::unique_ptr<VocalEngine::PreparedPreset> pp,
            const VocalEngine::PresetDefaults& d, bool gst)
        : processor (std::move (p)), loadGeneration (g), preset (std::move (pp)), defaults (d), gesture (gst)
    {
    }

    void messageCallback() override
    {
        // Gone: the preset goes with this message.
        if (auto* p = processor.get())
            p->settle (loadGeneration, std::move (preset), defaults, gesture);
    }

private:
    juce::WeakReference<LumoraProcessor> processor;
    int32_t loadGeneration;
    std::unique_ptr<VocalEngine::PreparedPreset> preset;
    VocalEngine::PresetDefaults defaults;
    bool gesture;
};

void LumoraProcessor::postSettle (const juce::WeakReference<LumoraProcessor>& processor, int32_t loadGeneration,
                                  std::unique_ptr<VocalEngine::PreparedPreset> preset,
                                  const VocalEngine::PresetDefaults& defaults, bool gesture)
{
    // post() deletes the message (and the preset with it) when no message loop takes it.
    (new Settle (processor, loadGeneration, std::move (preset), defaults, gesture))->post();
}

void LumoraProcessor::postSettle (int32_t loadGeneration, std::unique_ptr<VocalEngine::PreparedPreset> preset,
                                  const VocalEngine::PresetDefaults& defaults, bool gesture)
{
    postSettle (juce::WeakReference<LumoraProcessor> (this), loadGeneration, std::move (preset), defaults, gesture);
}

void LumoraProcessor::dropStalePending()
{
    const juce::ScopedLock sl (presetLock);
    audio.dropStalePending (generation.load());
}

void LumoraProcessor::prepareLoad (const PresetRecord& record, LoadMode mode)
{
    int32_t g = 0;
    {
        const juce::ScopedLock sl (presetLock);
        currentPreset = record;
        g = ++generation;
        hasDefaults.store (false);
        // Also what a prepare that overtakes the job applies: the load's own wish.
        applyDefaultsOnPrepare.store (mode == LoadMode::applyDefaults);
    }

    // Read after the record is in place: a prepareToPlay that publishes its target later reads
    // this record itself.
    const auto target = getLoadTarget();
    // Without an engine (before the first prepare, or at a host rate without one) the job still
    // reads the defaults, which do not depend on the rate, so the parameters follow the load at
    // once; the next prepare builds its engine from the record and keeps them.
    const bool engineRuns = target.rate > 0;
    const LoadTarget reader = engineRuns ? target : LoadTarget { 48000, 512 };
    const juce::WeakReference<LumoraProcessor> weak (this);
    loader.addJob ([weak, record, g, reader, engineRuns]
                   {
                       VocalEngine::PresetDefaults defaults;
                       auto ready = preparePreset (record, reader.rate, reader.block, defaults);
                       if (ready == nullptr)
                           return;
                       if (! engineRuns)
                           ready.reset();
                       postSettle (weak, g, std::move (ready), defaults, true);
                   });
    changes.sendChangeMessage();
}

//==============================================================================
// Preparation

LumoraProcessor::RatePlan LumoraProcessor::planFor (double hostRate, int32_t maxBlock) noexcept
{
    RatePlan plan;
    plan.engineBlock = maxBlock;
    if (! (hostRate > 0.0 && hostRate < 1.0e7))
        return plan;
    const auto r = static_cast<int32_t> (std::nearbyint (hostRate)); // halves to even
    switch (r)
    {
        case 88200:
        case 96000:
            plan.decimation = 2;
            break;
        case 176400:
        case 192000:
            plan.decimation = 4;
            break;
        default:
            if (r >= 22050 && r <= 48000)
                plan.engineRate = r;
            return plan;
    }
    plan.engineRate = r / plan.decimation;
    plan.engineBlock = maxBlock / plan.decimation + 2;
    return plan;
}

void LumoraProcessor::prepareToPlay (double rate, int block)
{
    if (! startReported)
    {
        startReported = true;
        const juce::String host = wrapperType == wrapperType_Standalone
                                      ? juce::String ("Standalone")
                                      : juce::String (juce::PluginHostType().getHostDescription());
        analytics->setHostInformation (getWrapperTypeDescription (wrapperType), host);
        juce::NamedValueSet start;
        start.set ("os_type", SystemInfo::osType());
        start.set ("locale", SystemInfo::languageCode());
        start.set ("region", SystemInfo::countryCode());
        start.set ("device_description", SystemInfo::deviceDescription());
        start.set ("build_num", 6);
        analytics->track ("session_start", start);
    }
    if (rate != lastSampleRate || block != lastBlockSize)
    {
        lastSampleRate = rate;
        lastBlockSize = block;
        juce::NamedValueSet init;
        init.set ("sample_rate", rate);
        init.set ("buffer_size", block);
        analytics->track ("engine_init", init);
    }

    const int32_t chunk = std::clamp (block, 1, maxChunk);
    const auto plan = planFor (rate, chunk);

    // Everything started before is stale from here on; loads from now on prepare for the new
    // engine.
    {
        const juce::ScopedLock sl (presetLock);
        ++generation;
        loadTarget.store (plan.engineRate > 0 ? (static_cast<int64_t> (plan.engineRate) << 32) | plan.engineBlock : 0);
    }
    loader.removeAllJobs (true, 10000);

    auto& a = audio;
    a.engine.reset();
    dropStalePending();
    a.collectGarbage();

    a.sampleRate = rate;
    a.maxBlock = chunk;
    a.ringCount = std::max (1, getTotalNumInputChannels());
    a.decimation = plan.decimation;
    a.engineRate = plan.engineRate;
    a.engineBlock = plan.engineBlock;
    const int32_t d = a.decimation;

    if (a.antiAlias == nullptr)
        a.antiAlias = biquad_init();
    if (a.antiAlias != nullptr)
    {
        // Only the decimating rates use it; at the others a 16 kHz design may not exist.
        if (d > 1)
            biquad_set_response (a.antiAlias, BIQUAD_LOWPASS, a.engineRate * d, 16000.0f, 1.0f);
        biquad_reset_memory (a.antiAlias);
    }

    if (a.upsamplerLeft != nullptr)
        resampler_destroy (a.upsamplerLeft);
    if (a.upsamplerRight != nullptr)
        resampler_destroy (a.upsamplerRight);
    a.upsamplerLeft = resampler_init();
    a.upsamplerRight = resampler_init();
    a.phase = 0;
    a.fifoFill = 0;
    a.transportPlaying = false;
    a.timelineMoving = false;
    a.secondChannelHeard = false;
    a.mixStarted = false;
    a.handingOver = false;
    a.handInWait = 0;
    a.bypassFade = static_cast<int32_t> (std::lround (std::clamp (rate, 0.0, 1.0e7) * bypassFadeSeconds));
    a.handOverFade = static_cast<int32_t> (std::lround (std::clamp (rate, 0.0, 1.0e7) * handOverFadeSeconds));
    a.handInFade = static_cast<int32_t> (std::lround (std::clamp (rate, 0.0, 1.0e7) * handInFadeSeconds));

    const auto engineSide = static_cast<size_t> (std::max (a.maxBlock, a.engineBlock));
    a.engineIn.assign (engineSide, 0.0f);
    a.engineLeft.assign (engineSide, 0.0f);
    a.engineRight.assign (engineSide, 0.0f);
    const auto scratch = static_cast<size_t> ((a.engineBlock + 1) * d);
    a.scratchLeft.assign (scratch, 0.0f);
    a.scratchRight.assign (scratch, 0.0f);
    const auto fifo = static_cast<size_t> (d + a.maxBlock + d * a.engineBlock);
    a.fifoLeft.assign (fifo, 0.0f);
    a.fifoRight.assign (fifo, 0.0f);

    // The ramp's sample count is an int: an absurd host rate must not overflow it.
    outputGain.reset (rate > 0.0 && rate < 1.0e7 ? rate : 0.0, 0.02);
    // Processing starts at the output level, not with a ramp up from silence: what the host ran
    // before a take must not change how the take begins.
    outputGain.setCurrentAndTargetValue (outputFactor (raw.output->load()));
    a.latency = 0;

    auto sizeRings = [this] {
        auto& au = audio;
        au.dryRings.assign (static_cast<size_t> (au.ringCount),
                            std::vector<float> (static_cast<size_t> (au.maxBlock + au.latency + 1), 0.0f));
        ringPos = 0;
    };
    sizeRings();

    // Without resamplers the decimating path cannot run: no engine then, like an unsupported rate.
    const bool canRun = a.engineRate > 0 && (d == 1 || (a.upsamplerLeft != nullptr && a.upsamplerRight != nullptr
                                                         && a.antiAlias != nullptr));
    if (canRun)
    {
        // The record with its generation: a load after this read makes the defaults call stale
        // and hands its own preset over.
        PresetRecord record;
        int32_t recordGeneration = 0;
        {
            const juce::ScopedLock sl (presetLock);
            record = currentPreset;
            recordGeneration = generation.load();
        }
        PresetCheck check;
        auto candidate = createEngineFor (record, check);
        if (candidate == nullptr && ! StarterPresets::all().empty())
            candidate = createEngineFor (StarterPresets::all().front(), check);

        if (candidate != nullptr)
            postSettle (recordGeneration, nullptr, candidate->defaults, false);

        // A preset published meanwhile stays only when the newest load published it.
        dropStalePending();
        a.engine = std::move (candidate);
        if (a.engine != nullptr)
        {
            a.latency = (d > 1 ? 13 * d / 2 : 0) + d * a.engine->latencySamples;
            sizeRings();
            // Without a host position the beat starts with the host's first sample.
            a.startSequencerAt (0.0);
        }
    }

    if (a.latency != getLatencySamples())
        setLatencySamples (a.latency);
    prepared.store (true);
}

//==============================================================================
// Audio

float LumoraProcessor::outputFactor (float decibels) noexcept
{
    // Muted below −60 dB, where the level reads "−∞".
    return decibels < -60.0f ? 0.0f : std::pow (10.0f, decibels / 20.0f);
}

void LumoraProcessor::handleMidi (const juce::MidiBuffer& midi)
{
    for (const auto event : midi)
    {
        // Raw bytes: a MidiMessage would copy long system-exclusive events onto the heap.
        if (event.numBytes < 3 || (event.data[0] & 0xf0) != 0xb0)
            continue;
        // The parameters and the host hear of it from the message thread (publishMidiChanges).
        const int controller = event.data[1];
        const int value = event.data[2];
        if (controller == 102)
            midiKey.store (std::min (value, 11));
        else if (controller == 103)
            midiScale.store (std::min (value, 14));
    }
}

LumoraProcessor::Snapshot LumoraProcessor::snapshot() const noexcept
{
    Snapshot s;
    auto index = [] (float value, int top)
    {
        const float r = std::nearbyint (value); // halves to even
        return std::isfinite (r) ? static_cast<int> (std::clamp (r, 0.0f, static_cast<float> (top))) : 0;
    };
    const int32_t keyFromMidi = midiKey.load();
    const int32_t scaleFromMidi = midiScale.load();
    s.key = keyFromMidi >= 0 ? keyFromMidi : index (raw.key->load(), 11);
    s.scale = scaleFromMidi >= 0 ? scaleFromMidi : index (raw.scale->load(), 14);
    s.strength = raw.strength->load();
    s.speed = raw.speed->load();
    s.outputDb = raw.output->load();
    for (size_t i = 0; i < s.on.size(); ++i)
        s.on[i] = raw.bypass[i]->load() < 0.5f;
    return s;
}

void LumoraProcessor::applySnapshot (VocalEngine& e, const Snapshot& s) noexcept
{
    e.applyKeyAndScale (s.key, s.scale);
    e.setPitchCorrection (s.strength, s.speed);
    e.applyModuleSwitches (s.on[0], s.on[1], s.on[2], s.on[3], s.on[4]);
}

LumoraAudio::HostPosition LumoraProcessor::followHostPosition()
{
    LumoraAudio::HostPosition p;
    auto* head = getPlayHead();
    if (head == nullptr)
        return p;
    const auto position = head->getPosition();
    if (! position.hasValue())
        return p;
    p.present = true;
    p.playing = position->getIsPlaying();
    hostPlaying.store (p.playing);
    if (const auto time = position->getTimeInSamples(); time.hasValue())
        p.time = *time;
    const auto ppq = position->getPpqPosition();
    if (! ppq.hasValue() || ! std::isfinite (*ppq))
        return p;
    p.beat = *ppq;
    if (const auto tempo = position->getBpm(); tempo.hasValue() && std::isfinite (*tempo))
        // Held inside int range before the conversion; the engine takes what it can use.
        p.bpm = static_cast<int> (std::clamp (static_cast<float> (*tempo), -1.0f, 100000.0f) + 0.5f);
    return p;
}

void LumoraProcessor::writeDryRings (const juce::AudioBuffer<float>& buffer, int start, int n) noexcept
{
    const int channels = buffer.getNumChannels();
    const auto length = static_cast<int32_t> (audio.dryRings.front().size());
    // A host's mono track feeds the second input exact silence; once it carries anything the
    // input is stereo for good, so the bypass never flips between the two.
    if (! audio.secondChannelHeard && channels >= 2)
    {
        const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (1, start), n);
        audio.secondChannelHeard = range.getStart() != 0.0f || range.getEnd() != 0.0f;
    }
    for (size_t k = 0; k < audio.dryRings.size(); ++k)
    {
        const int source = static_cast<int> (k) < channels ? static_cast<int> (k) : 0;
        const float* in = buffer.getReadPointer (source, start);
        float* ring = audio.dryRings[k].data();
        // Two straight runs split at the wrap; a chunk never exceeds the ring.
        const int first = std::min (n, static_cast<int> (length - ringPos));
        std::copy_n (in, first, ring + ringPos);
        std::copy_n (in + first, n - first, ring);
    }
    ringPos = (ringPos + n) % length;
}

void LumoraProcessor::readDry (int32_t p0, int i, float& left, float& right, bool firstOnly) const noexcept
{
    const auto length = static_cast<int32_t> (audio.dryRings.front().size());
    int32_t index = (p0 - audio.latency + i) % length;
    if (index < 0)
        index += length;
    left = audio.dryRings[0][static_cast<size_t> (index)];
    right = audio.dryRings[audio.ringCount >= 2 && ! firstOnly ? 1 : 0][static_cast<size_t> (index)];
}

void LumoraProcessor::processChunk (juce::AudioBuffer<float>& buffer, int start, int n, float& peakL, float& peakR)
{
    auto& a = audio;
    const int32_t p0 = ringPos;
    writeDryRings (buffer, start, n);

    float* out0 = buffer.getWritePointer (0, start);
    float* out1 = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1, start) : nullptr;
    const int32_t d = a.decimation;
    const bool engineRuns = a.engineRate > 0 && a.engine != nullptr;
    if (engineRuns)
    {
        auto& e = *a.engine;
        const float* input = buffer.getReadPointer (0, start);
        int m = 0;
        if (d == 1)
        {
            std::copy (input, input + n, a.engineIn.begin());
            m = n;
        }
        else
        {
            std::copy (input, input + n, a.scratchLeft.begin());
            biquad_filter (a.antiAlias, a.scratchLeft.data(), n);
            int i = a.phase;
            for (; i < n; i += d)
                a.engineIn[static_cast<size_t> (m++)] = a.scratchLeft[static_cast<size_t> (i)];
            a.phase = i - n;
        }

        e.process (a.engineIn.data(), a.engineLeft.data(), a.engineRight.data(), m);
        kit::interleave (a.engineLeft.data(), a.engineRight.data(), e.interleaved.data(), static_cast<unsigned> (m));
        polish_pipeline_process (e.chain.get(), e.interleaved.data(), m);
        e.pitch = engine_api_get_pitch_in_midi (e.engine.get());
        const float presetGain = kesh_util_db_to_amp (engine_api_get_preset_gain (e.engine.get()));
        // Times one changes no sample.
        if (presetGain != 1.0f)
            juce::FloatVectorOperations::multiply (e.interleaved.data(), presetGain, 2 * m);
        pitch.store (e.pitch);

        if (d == 1)
        {
            // At the host rate the chain's output goes straight to the host's channels.
            kit::deinterleave (e.interleaved.data(), out0, out1 != nullptr ? out1 : a.engineRight.data(),
                               static_cast<unsigned> (m));
        }
        else
        {
            kit::deinterleave (e.interleaved.data(), a.engineLeft.data(), a.engineRight.data(), static_cast<unsigned> (m));
            int produced = 0;
            const auto room = static_cast<int> (a.fifoLeft.size()) - a.fifoFill;
            for (int side = 0; side < 2; ++side)
            {
                auto& scratchBuffer = side == 0 ? a.scratchLeft : a.scratchRight;
                auto& fifo = side == 0 ? a.fifoLeft : a.fifoRight;
                const auto& wet = side == 0 ? a.engineLeft : a.engineRight;
                std::copy (wet.begin(), wet.begin() + m, scratchBuffer.begin());
                const int got = resampler_resample_mono (side == 0 ? a.upsamplerLeft : a.upsamplerRight, 1, d,
                                                         scratchBuffer.data(), m);
                produced = std::min (got, room);
                std::copy (scratchBuffer.begin(), scratchBuffer.begin() + produced, fifo.begin() + a.fifoFill);
            }
            a.fifoFill += produced;

            // A short FIFO (it never is) reads silence rather than stale samples.
            const int wetCount = std::min (n, a.fifoFill);
            std::copy_n (a.fifoLeft.data(), wetCount, out0);
            std::fill (out0 + wetCount, out0 + n, 0.0f);
            if (out1 != nullptr)
            {
                std::copy_n (a.fifoRight.data(), wetCount, out1);
                std::fill (out1 + wetCount, out1 + n, 0.0f);
            }
            a.fifoFill -= wetCount;
            std::memmove (a.fifoLeft.data(), a.fifoLeft.data() + wetCount, static_cast<size_t> (a.fifoFill) * sizeof (float));
            std::memmove (a.fifoRight.data(), a.fifoRight.data() + wetCount, static_cast<size_t> (a.fifoFill) * sizeof (float));
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            float left, right;
            readDry (p0, i, left, right);
            out0[i] = left;
            if (out1 != nullptr)
                out1[i] = right;
        }
    }

    if (outputGain.isSmoothing())
    {
        for (int i = 0; i < n; ++i)
        {
            const float g = outputGain.getNextValue();
            out0[i] *= g;
            if (out1 != nullptr)
                out1[i] *= g;
        }
    }
    else if (const float g = outputGain.getTargetValue(); g != 1.0f)
    {
        juce::FloatVectorOperations::multiply (out0, g, n);
        if (out1 != nullptr)
            juce::FloatVectorOperations::multiply (out1, g, n);
    }

    // The host's bypass and a preset's hand-over: the processed signal mixed with the dry one.
    // Processing hears the first channel only and puts the voice on both sides: bypassed, a mono
    // track (its second channel silent) goes to both sides too and stays centred, while a stereo
    // input passes as it is. Without an engine both pass.
    const bool firstOnly = engineRuns && ! a.secondChannelHeard;
    const bool settled = a.wetShare.settled() && a.dryShare.settled();
    if (settled && a.wetShare.value == 0.0f && a.dryShare.value == 1.0f)
    {
        for (int i = 0; i < n; ++i)
        {
            float left, right;
            readDry (p0, i, left, right, firstOnly);
            out0[i] = left;
            if (out1 != nullptr)
                out1[i] = right;
        }
    }
    else if (! settled || a.wetShare.value != 1.0f || a.dryShare.value != 0.0f)
    {
        for (int i = 0; i < n; ++i)
        {
            float left, right;
            readDry (p0, i, left, right, firstOnly);
            const float wet = a.wetShare.next();
            const float dry = a.dryShare.next();
            out0[i] = wet * out0[i] + dry * left;
            if (out1 != nullptr)
                out1[i] = wet * out1[i] + dry * right;
        }
    }
    peakL = std::max (peakL, kit::peak (out0, static_cast<unsigned> (n)));
    if (out1 != nullptr)
        peakR = std::max (peakR, kit::peak (out1, static_cast<unsigned> (n)));

    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (buffer.getWritePointer (ch, start), n);
}

void LumoraProcessor::collectDiagnostics (VocalEngine& e) noexcept
{
    engine_api_diagnostics d;
    engine_api_get_diagnostics (e.engine.get(), &d);
    if (d.pitch_grid_clamps == e.seenGridClamps)
        return;
    gridClampIndex.store (d.pitch_grid_clamp_index);
    gridClamps.fetch_add (d.pitch_grid_clamps - e.seenGridClamps);
    e.seenGridClamps = d.pitch_grid_clamps;
}

void LumoraProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi, false);
}

void LumoraProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    process (buffer, midi, true);
}

void LumoraProcessor::process (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed)
{
    blocksRun.fetch_add (1, std::memory_order_relaxed);
    const kit::ScopedNoDenormals noDenormals;
    const EngineLog::AudioThreadScope audioThread;

    // Before the first prepare there are no rings: the input passes through unchanged.
    if (! prepared.load() || buffer.getNumChannels() == 0)
        return;

    handleMidi (midi);
    const auto s = snapshot();
    const auto position = followHostPosition();
    const bool started = audio.followTimeline (position, buffer.getNumSamples());
    audio.setBypassed (bypassed);
    audio.advanceHandOver();

    if (auto* e = audio.engine.get())
    {
        // The parameters already carry the incoming preset's defaults: the outgoing one fades out
        // with its own settings, since a stage switched on or off under it steps.
        if (! audio.handingOver)
            applySnapshot (*e, s);
        if (position.beat.has_value())
        {
            auto* engine = e->engine.get();
            if (position.bpm > 0 && static_cast<int> (engine_api_tempo (engine)) != position.bpm)
            {
                engine_api_set_tempo (engine, static_cast<float> (position.bpm));
                polish_set_tempo (e->chain.get(), static_cast<float> (position.bpm));
            }
            // The engine's own sequencer keeps time through the block, chunk by chunk; a moving
            // position sets it at every block start, and so does the transport's start, even on
            // the beat the transport stood at (a host that tells its position only where it
            // changes gives no other). A transport that does not move leaves it running on at the
            // host's tempo.
            const double beat = *position.beat;
            if (beat != e->lastBeat || started)
                audio.startSequencerAt (beat);
            e->lastBeat = beat;
        }
    }

    outputGain.setTargetValue (outputFactor (s.outputDb));

    const int total = buffer.getNumSamples();
    for (int start = 0; start < total;)
    {
        // A preset is taken between chunks, where its fade out ends.
        if (audio.advanceHandOver())
            if (auto* e = audio.engine.get())
                applySnapshot (*e, s);
        int n = std::min (audio.maxBlock, total - start);
        if (audio.handingOver)
            n = std::min (n, std::max (1, audio.wetShare.left));
        if (audio.handInWait > 0)
            n = std::min (n, audio.handInWait);
        float peakL = 0.0f, peakR = 0.0f;
        processChunk (buffer, start, n, peakL, peakR);
        if (buffer.getNumChannels() < 2)
            peakR = peakL;
        if (peakL > 1.0f || peakR > 1.0f)
            clipped.store (true);
        peakLeft.store (std::max (peakLeft.load(), peakL));
        peakRight.store (std::max (peakRight.load(), peakR));
        audio.advanceHandIn (n);
        start += n;
    }

    if (auto* e = audio.engine.get())
        collectDiagnostics (*e);
}
} // namespace Lumora

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new Lumora::LumoraProcessor(); }
