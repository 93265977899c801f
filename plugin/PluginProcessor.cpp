#include "PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void LumoraAudio::publish (std::unique_ptr<PreparedPreset> preset, int32_t loadGeneration)
{
    pendingGeneration.store (loadGeneration);
    delete pending.exchange (preset.release());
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

void LumoraAudio::park (PreparedPreset* preset) noexcept
{
    for (auto& slot : garbage)
    {
        PreparedPreset* expected = nullptr;
        if (slot.compare_exchange_strong (expected, preset))
            return;
    }
    if (overflow == nullptr)
    {
        overflow = preset;
        return;
    }
    // Every parking place is taken: the audio thread frees it itself.
    delete preset;
}

void LumoraAudio::takeOverPending() noexcept
{
    moveOverflowToGarbage();
    auto* taken = pending.exchange (nullptr);
    if (taken == nullptr)
        return;
    if (engine != nullptr)
        engine->loadPrepared (*taken);
    moveOverflowToGarbage();
    park (taken);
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
        currentPreset = starters.front();

    // Made here, on the constructing thread, so that prepareToPlay's weak references share it.
    const juce::WeakReference<LumoraProcessor> self (this);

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
juce::AudioProcessorEditor* LumoraProcessor::createEditor() { return new juce::GenericAudioProcessorEditor (*this); }
bool LumoraProcessor::hasEditor() const { return true; }
int LumoraProcessor::getNumPrograms() { return 1; }
int LumoraProcessor::getCurrentProgram() { return 0; }
void LumoraProcessor::setCurrentProgram (int) {}
const juce::String LumoraProcessor::getProgramName (int) { return {}; }
void LumoraProcessor::changeProgramName (int, const juce::String&) {}

// The saved state (current preset and parameter values) arrives with the preset hand-over; until
// then the processor saves and restores nothing.
void LumoraProcessor::getStateInformation (juce::MemoryBlock&) {}
void LumoraProcessor::setStateInformation (const void*, int) {}

bool LumoraProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    const bool inputOk = in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo();
    return inputOk && out == juce::AudioChannelSet::stereo();
}

void LumoraProcessor::timerCallback() { audio.collectGarbage(); }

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
    presetDefaults = defaults;
    hasDefaults = true;
    applyDefaultsOnPrepare.store (false);
    parameters.set (ParamIDs::strength, defaults.strength, gesture);
    parameters.set (ParamIDs::speed, defaults.speed, gesture);
    const std::array<bool, 5> on { defaults.fxOn, defaults.compOn, defaults.eqOn, defaults.echoOn, defaults.reverbOn };
    for (size_t i = 0; i < on.size(); ++i)
        parameters.set (ParamIDs::bypass[i], on[i] ? 0.0f : 1.0f, gesture);
}

void LumoraProcessor::prepareLoad (const PresetRecord& record, LoadMode mode)
{
    {
        const juce::ScopedLock sl (presetLock);
        currentPreset = record;
    }
    hasDefaults = false;
    ++generation;
    // The loader job that hands a prepared preset to a running engine comes with the preset
    // hand-over; until then the record reaches the engine at the next prepareToPlay, which
    // builds the engine from the current record.
    if (mode == LoadMode::applyDefaults)
        applyDefaultsOnPrepare.store (true);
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

    // Everything started before is stale from here on.
    ++generation;
    loader.removeAllJobs (true, 10000);

    auto& a = audio;
    a.engine.reset();
    a.dropStalePending (generation.load());
    a.collectGarbage();

    const int32_t chunk = std::clamp (block, 1, maxChunk);
    const auto plan = planFor (rate, chunk);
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

    outputGain.reset (rate > 0.0 && std::isfinite (rate) ? rate : 0.0, 0.02);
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
        PresetCheck check;
        auto candidate = createEngineFor (getCurrentPreset(), check);
        if (candidate == nullptr && ! StarterPresets::all().empty())
            candidate = createEngineFor (StarterPresets::all().front(), check);

        if (candidate != nullptr)
        {
            const auto defaults = candidate->defaults;
            const int32_t postedGeneration = generation.load();
            const bool apply = applyDefaultsOnPrepare.load();
            juce::WeakReference<LumoraProcessor> weak (this);
            juce::MessageManager::callAsync (
                [weak, defaults, postedGeneration, apply]
                {
                    auto* processor = weak.get();
                    if (processor == nullptr || processor->generation.load() != postedGeneration)
                        return;
                    if (apply)
                    {
                        processor->applyPresetDefaults (defaults, false);
                    }
                    else
                    {
                        processor->presetDefaults = defaults;
                        processor->hasDefaults = true;
                    }
                    processor->changes.sendChangeMessage();
                });
        }

        a.dropStalePending (generation.load());
        a.engine = std::move (candidate);
        if (a.engine != nullptr)
        {
            a.latency = (d > 1 ? 13 * d / 2 : 0) + d * a.engine->latencySamples;
            sizeRings();
        }
    }

    if (a.latency != getLatencySamples())
        setLatencySamples (a.latency);
    prepared.store (true);
}

//==============================================================================
// Audio

void LumoraProcessor::handleMidi (const juce::MidiBuffer& midi)
{
    for (const auto event : midi)
    {
        // Raw bytes: a MidiMessage would copy long system-exclusive events onto the heap.
        if (event.numBytes < 3 || (event.data[0] & 0xf0) != 0xb0)
            continue;
        const int controller = event.data[1];
        const int value = event.data[2];
        juce::RangedAudioParameter* parameter = nullptr;
        int index = 0;
        if (controller == 102)
        {
            parameter = keyParameter;
            index = std::min (value, 11);
        }
        else if (controller == 103)
        {
            parameter = scaleParameter;
            index = std::min (value, 14);
        }
        else
        {
            continue;
        }
        const float normalised = parameter->convertTo0to1 (static_cast<float> (index));
        if (std::abs (normalised - parameter->getValue()) >= 1.0e-6f)
            parameter->setValueNotifyingHost (normalised);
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
    s.key = index (raw.key->load(), 11);
    s.scale = index (raw.scale->load(), 14);
    s.strength = raw.strength->load();
    s.speed = raw.speed->load();
    s.outputDb = raw.output->load();
    for (size_t i = 0; i < s.on.size(); ++i)
        s.on[i] = raw.bypass[i]->load() < 0.5f;
    return s;
}

void LumoraProcessor::followHostPosition (bool& haveBeat, float& beat, int& bpm)
{
    auto* head = getPlayHead();
    if (head == nullptr)
        return;
    const auto position = head->getPosition();
    if (! position.hasValue())
        return;
    hostPlaying.store (position->getIsPlaying());
    const auto ppq = position->getPpqPosition();
    if (! ppq.hasValue() || ! std::isfinite (static_cast<float> (*ppq)))
        return;
    haveBeat = true;
    beat = static_cast<float> (*ppq);
    bpm = 120;
    if (const auto tempo = position->getBpm(); tempo.hasValue() && std::isfinite (*tempo))
        // Held inside int range before the conversion; the engine takes what it can use.
        bpm = static_cast<int> (std::clamp (static_cast<float> (*tempo), -1.0f, 100000.0f) + 0.5f);
}

void LumoraProcessor::writeDryRings (const juce::AudioBuffer<float>& buffer, int start, int n) noexcept
{
    const int channels = buffer.getNumChannels();
    const auto length = static_cast<int32_t> (audio.dryRings.front().size());
    for (size_t k = 0; k < audio.dryRings.size(); ++k)
    {
        const int source = static_cast<int> (k) < channels ? static_cast<int> (k) : 0;
        const float* in = buffer.getReadPointer (source, start);
        float* ring = audio.dryRings[k].data();
        int32_t pos = ringPos;
        for (int i = 0; i < n; ++i)
        {
            ring[pos] = in[i];
            if (++pos == length)
                pos = 0;
        }
    }
    ringPos = (ringPos + n) % length;
}

void LumoraProcessor::readDry (int32_t p0, int i, float& left, float& right) const noexcept
{
    const auto length = static_cast<int32_t> (audio.dryRings.front().size());
    int32_t index = (p0 - audio.latency + i) % length;
    if (index < 0)
        index += length;
    left = audio.dryRings[0][static_cast<size_t> (index)];
    right = audio.dryRings[audio.ringCount >= 2 ? 1 : 0][static_cast<size_t> (index)];
}

void LumoraProcessor::processChunk (juce::AudioBuffer<float>& buffer, int start, int n, float& peakL, float& peakR)
{
    auto& a = audio;
    const int32_t p0 = ringPos;
    writeDryRings (buffer, start, n);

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

        engine_api_process (e.engine.get(), a.engineIn.data(), a.engineLeft.data(), a.engineRight.data(), m);
        e.processFxCrossfade (a.engineIn.data(), a.engineLeft.data(), a.engineRight.data(), m);
        kit::interleave (a.engineLeft.data(), a.engineRight.data(), e.interleaved.data(), static_cast<unsigned> (m));
        polish_pipeline_process (e.chain.get(), e.interleaved.data(), m);
        e.pitch = engine_api_get_pitch_in_midi (e.engine.get());
        const float presetGain = kesh_util_db_to_amp (engine_api_get_preset_gain (e.engine.get()));
        for (int k = 0; k < 2 * m; ++k)
            e.interleaved[static_cast<size_t> (k)] *= presetGain;
        kit::deinterleave (e.interleaved.data(), a.engineLeft.data(), a.engineRight.data(), static_cast<unsigned> (m));
        pitch.store (e.pitch);

        if (d > 1)
        {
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
        }
    }

    float* out0 = buffer.getWritePointer (0, start);
    float* out1 = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1, start) : nullptr;
    const float* wetL = d == 1 ? a.engineLeft.data() : a.fifoLeft.data();
    const float* wetR = d == 1 ? a.engineRight.data() : a.fifoRight.data();
    // A short FIFO (it never is) reads silence rather than stale samples.
    const int wetCount = d == 1 ? n : std::min (n, a.fifoFill);
    for (int i = 0; i < n; ++i)
    {
        float left, right;
        if (engineRuns)
        {
            left = i < wetCount ? wetL[i] : 0.0f;
            right = i < wetCount ? wetR[i] : 0.0f;
        }
        else
        {
            readDry (p0, i, left, right);
        }
        const float g = outputGain.getNextValue();
        left *= g;
        right *= g;
        out0[i] = left;
        peakL = std::max (peakL, std::abs (left));
        if (out1 != nullptr)
        {
            out1[i] = right;
            peakR = std::max (peakR, std::abs (right));
        }
    }

    if (engineRuns && d > 1)
    {
        const int used = std::min (n, a.fifoFill);
        a.fifoFill -= used;
        std::memmove (a.fifoLeft.data(), a.fifoLeft.data() + used, static_cast<size_t> (a.fifoFill) * sizeof (float));
        std::memmove (a.fifoRight.data(), a.fifoRight.data() + used, static_cast<size_t> (a.fifoFill) * sizeof (float));
    }

    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (buffer.getWritePointer (ch, start), n);
}

void LumoraProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const kit::ScopedNoDenormals noDenormals;

    // Before the first prepare there are no rings: the input passes through unchanged.
    if (! prepared.load() || buffer.getNumChannels() == 0)
        return;

    handleMidi (midi);
    const auto s = snapshot();

    bool haveBeat = false;
    float beat = 0.0f;
    int bpm = 120;
    followHostPosition (haveBeat, beat, bpm);

    audio.takeOverPending();

    if (auto* e = audio.engine.get())
    {
        e->applyKeyAndScale (s.key, s.scale);
        e->setPitchCorrection (s.strength, s.speed);
        e->applyModuleSwitches (s.on[0], s.on[1], s.on[2], s.on[3], s.on[4]);
        if (haveBeat)
        {
            auto* engine = e->engine.get();
            // A modulo, not a loop: a far negative position must not hold up the audio thread.
            if (beat < 0.0f)
            {
                beat = std::fmod (beat, 4.0f);
                if (beat < 0.0f)
                    beat += 4.0f;
            }
            // A transport that does not move lets the engine run its own sequencer.
            engine_api_set_use_internal_sequencer (engine, static_cast<float> (e->lastBeat) == beat ? 1 : 0);
            e->lastBeat = beat;
            if (bpm > 0 && static_cast<int> (engine_api_tempo (engine)) != bpm)
            {
                engine_api_set_tempo (engine, static_cast<float> (bpm));
                polish_set_tempo (e->chain.get(), static_cast<float> (bpm));
            }
            if (engine_api_get_use_internal_sequencer (engine) == 0)
                engine_api_set_beat_and_tick (engine, beat);
        }
    }

    outputGain.setTargetValue (s.outputDb < -60.0f ? 0.0f : std::pow (10.0f, s.outputDb / 20.0f));

    const int total = buffer.getNumSamples();
    for (int start = 0; start < total;)
    {
        const int n = std::min (audio.maxBlock, total - start);
        float peakL = 0.0f, peakR = 0.0f;
        processChunk (buffer, start, n, peakL, peakR);
        if (buffer.getNumChannels() < 2)
            peakR = peakL;
        if (peakL > 1.0f || peakR > 1.0f)
            clipped.store (true);
        peakLeft.store (std::max (peakLeft.load(), peakL));
        peakRight.store (std::max (peakRight.load(), peakR));
        start += n;
    }
}

void LumoraProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    if (! prepared.load() || buffer.getNumChannels() == 0)
        return;
    const int total = buffer.getNumSamples();
    for (int start = 0; start < total;)
    {
        const int n = std::min (audio.maxBlock, total - start);
        const int32_t p0 = ringPos;
        writeDryRings (buffer, start, n);
        float* out0 = buffer.getWritePointer (0, start);
        float* out1 = buffer.getNumChannels() >= 2 ? buffer.getWritePointer (1, start) : nullptr;
        for (int i = 0; i < n; ++i)
        {
            float left, right;
            readDry (p0, i, left, right);
            out0[i] = left;
            if (out1 != nullptr)
                out1[i] = right;
        }
        start += n;
    }
}
} // namespace Lumora

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new Lumora::LumoraProcessor(); }
