#include "VocalEngine.h"

#include <algorithm>
#include <cmath>

#include "JsonGuard.h"
// The engine's headers are written for the engine's warning set, not JUCE's stricter one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
#include "vocoder/engine_api.h"
#include "vocoder/long_term_stats.h"
#include "vocoder/pitch_correction.h"
#include "vocoder/polish_pipeline.h"
#include "vocoder/preset_io.h"
#include "vocoder/setup.h"
#include "vocoder/tesmar_preset_loader.h"
#pragma GCC diagnostic pop

namespace Lumora
{
namespace
{
    constexpr int kOverlap = 2;
    constexpr float kSame = 1e-4f;       // strength and speed closer than this count as unchanged
    constexpr double kFxFadeSeconds = 0.02;
    // Around a restart at a play-head jump: over 5 ms the crossfade itself left a burst above 10 kHz
    // (-64 dBFS on the demo voice, over its own -72).
    constexpr double kRestartFadeSeconds = 0.01;
    constexpr float kNoiseFloorDb = -120.0f; // the noise profile a new engine starts from, every bin

    // Voices 2 to 8 of a fresh engine: a gentler correction and quieter noise than the lead.
    constexpr float kExtraVoiceClamp = 0.8f;
    constexpr float kExtraVoiceEvidence = 2.0f;
    constexpr float kExtraVoiceNoiseDb = -16.0f;

    int voiceCount (const tesmar_preset* p) noexcept
    {
        return p == nullptr ? 0 : std::clamp (p->numVoices, 0, TESMAR_MAX_VOICES);
    }

    float clamp01 (float x) noexcept { return std::clamp (x, 0.0f, 1.0f); }
} // namespace

void VocalEngine::EngineDeleter::operator() (engine_api_state* e) const noexcept { engine_api_destroy (e); }
void VocalEngine::ChainDeleter::operator() (polish_t* c) const noexcept { polish_pipeline_destroy (c); }

VocalEngine::~VocalEngine() = default;

std::unique_ptr<VocalEngine> VocalEngine::create (int32_t rate, int32_t block)
{
    std::unique_ptr<VocalEngine> self (new VocalEngine());
    self->sampleRate = rate;
    self->vectorSize = block;

    setup_builder* builder = setup_builder_init();
    if (builder == nullptr)
        return nullptr;
    setup_builder_set_overlap (builder, kOverlap);
    setup_builder_set_sample_rate (builder, rate);
    setup_builder_set_vector_size (builder, block);
    ::setup* s = setup_builder_build (builder);
    setup_builder_free (builder);
    if (s == nullptr)
        return nullptr;

    self->engine.reset (engine_api_init (s));
    if (self->engine == nullptr)
        return nullptr;
    engine_api_state* e = self->engine.get();

    // Through the engine, so that its analysis drops the work this mode does not read.
    engine_api_set_processing_mode (e, LTS_MODE_PLUGIN);
    long_term_stats* stats = engine_api_get_stats_ref (e);
    self->chain.reset (polish_pipeline_init (rate, stats));
    if (self->chain == nullptr)
        return nullptr;

    self->interleaved.assign (2 * static_cast<size_t> (block), 0.0f);
    self->voiceBases.reserve (TESMAR_MAX_VOICES);
    polish_pipeline_update_state_to_match_preset (self->chain.get());
    engine_api_set_use_internal_sequencer (e, 1);

    if (tesmar_preset* p = engine_api_get_current_preset (e))
        for (int i = 1; i < TESMAR_MAX_VOICES; ++i)
            if (voice* v = p->voices[i])
            {
                v->clampFactor = v->effectiveClampFactor = kExtraVoiceClamp;
                v->evidenceThreshold = v->effectiveEvidenceThreshold = kExtraVoiceEvidence;
                v->unvoicedGainDb = kExtraVoiceNoiseDb;
                v->hiPassNoiseGainDb = kExtraVoiceNoiseDb;
            }

    self->latencySamples = static_cast<int32_t> (engine_api_get_latency_seconds (e) * static_cast<double> (rate));
    self->dryLine.assign (static_cast<size_t> (std::max (1, self->latencySamples)), 0.0f);
    self->warmUpSamples = self->latencySamples + engine_api_get_setup (e)->fft_len;
    self->newNoiseProfile.assign (static_cast<size_t> (engine_api_get_setup (e)->fft_len / 2), kNoiseFloorDb);
    self->fxStep = static_cast<float> (1.0 / (static_cast<double> (rate) * kFxFadeSeconds));
    self->restartFadeSamples =
        std::max (1, static_cast<int32_t> (std::lround (static_cast<double> (rate) * kRestartFadeSeconds)));
    self->restartStep = 1.0f / static_cast<float> (self->restartFadeSamples);
    return self;
}

std::unique_ptr<VocalEngine::PreparedPreset> VocalEngine::prepare (const juce::String& text, PresetCheck& check)
{
    check = checkPreset (text);
    if (! check.isOk())
        return nullptr;

    auto prepared = std::make_unique<PreparedPreset>();
    prepared->json.reset (cJSON_Parse (text.toRawUTF8()));
    if (prepared->json == nullptr)
    {
        check.status = PresetCheck::Status::invalid;
        check.message = "The engine couldn't read the preset";
        return nullptr;
    }

    // The engine's own key matching: case-insensitive.
    const cJSON* lumora = cJSON_GetObjectItem (prepared->json.get(), "lumora");
    if (cJSON_IsObject (lumora) && cJSON_IsTrue (cJSON_GetObjectItem (lumora, "fx_bypassed")))
        prepared->fxBypassed = true;

    // Matched exactly, by the framework's reader (behind the nesting guard: it recurses without a
    // limit); only a JSON number counts.
    const juce::var parsed = parseJsonGuarded (text);
    if (const auto* object = parsed.getDynamicObject())
    {
        const juce::var& value = object->getProperty ("pitch_correction_strength");
        if (value.isInt() || value.isInt64() || value.isDouble())
            prepared->pitchCorrectionStrength = clamp01 (static_cast<float> (static_cast<double> (value)));
    }
    return prepared;
}

PresetCheck VocalEngine::loadPreset (const juce::String& text)
{
    PresetCheck check;
    if (auto prepared = prepare (text, check))
        loadPrepared (*prepared);
    return check;
}

void VocalEngine::takeOver (const PreparedPreset& preset) noexcept
{
    // What the outgoing voices rendered but nobody heard yet would come out through the incoming
    // preset's group stages, at the outgoing voices' level; and a voice that takes over a slot
    // from another kind of voice has nothing to go on from.
    if (preset.json != nullptr)
        engine_api_restart_voices (engine.get());
    loadPrepared (preset);
}

void VocalEngine::loadPrepared (const PreparedPreset& preset) noexcept
{
    const cJSON* tree = preset.json.get();
    if (tree == nullptr)
        return;
    engine_api_state* e = engine.get();
    polish_t* c = chain.get();

    preset_io_load_preset_from_cjson (e, tree);
    const cJSON* polish = cJSON_GetObjectItem (tree, "polish");
    if (cJSON_IsObject (polish))
    {
        polish_pipeline_set_delay_from_main_preset (c, tree);
        polish_pipeline_load_json_preset (c, polish);
    }
    polish_pipeline_update_state_to_match_preset (c);

    voiceBases.clear();
    const tesmar_preset* p = engine_api_get_current_preset (e);
    for (int i = 0; i < voiceCount (p); ++i)
        if (const voice* v = p->voices[i])
            voiceBases.push_back ({ v->effectiveClampFactor, v->effectiveAttackTime });

    const BaseSettings base = baseSettingsOf (voiceBases);
    voiceStrength = base.strength;
    voiceSpeed = base.speed;
    // The voices stand at their bases, which is what this pair means.
    lastStrength = voiceStrength;
    lastSpeed = voiceSpeed;

    defaults.strength = voiceStrength;
    defaults.speed = voiceSpeed;
    if (preset.pitchCorrectionStrength >= 0.0f)
        defaults.strength = defaults.speed = preset.pitchCorrectionStrength;
    defaults.fxOn = ! preset.fxBypassed;
    defaults.compOn = c->comp_params.enabled != 0;
    defaults.eqOn = c->eq_params.enabled != 0;
    defaults.echoOn = c->delay_params.enabled != 0;
    defaults.reverbOn = c->reverb_params.enabled != 0;

    fxOn = defaults.fxOn;
    compOn = defaults.compOn;
    eqOn = defaults.eqOn;
    echoOn = defaults.echoOn;
    reverbOn = defaults.reverbOn;
    // A resting engine has not heard the recent input: it warms up before it is heard again; so
    // does one that restarts or restarted its frames.
    fxMix = fxOn && ! resting && warmUpLeft == 0 && ! restartDue ? 1.0f : 0.0f;

    // The load replaced the engine's key and scale; give it the ones in force again.
    const int32_t key = lastKey;
    const int32_t scale = lastScale;
    lastKey = lastScale = -1;
    applyKeyAndScale (key, scale);
}

VocalEngine::BaseSettings VocalEngine::baseSettingsOf (const std::vector<VoiceBase>& voices) noexcept
{
    float clampMid = 0.5f;
    float attackMid = 0.5f;
    if (! voices.empty())
    {
        float clampLo = voices.front().clamp, clampHi = clampLo;
        float attackLo = voices.front().attack, attackHi = attackLo;
        for (const auto& v : voices)
        {
            clampLo = std::min (clampLo, v.clamp);
            clampHi = std::max (clampHi, v.clamp);
            attackLo = std::min (attackLo, v.attack);
            attackHi = std::max (attackHi, v.attack);
        }
        clampMid = (clampLo + clampHi) / 2.0f;
        attackMid = (attackLo + attackHi) / 2.0f;
    }
    return { clamp01 (clampMid), attackToSpeed (clamp01 (attackMid)) };
}

float VocalEngine::speedToAttack (float speed) noexcept
{
    const float x = speed < 0.0f ? 1.0f : 1.0f - std::min (speed, 1.0f);
    if (x <= 0.33f)
        return x / 0.33f * 0.05f;
    if (x <= 0.66f)
        return 0.05f + (x - 0.33f) / 0.33f * 0.15f;
    return 0.2f + (x - 0.66f) / 0.34f * 0.8f;
}

float VocalEngine::attackToSpeed (float attack) noexcept
{
    const float a = clamp01 (attack);
    if (a <= 0.05f)
        return a / -0.05f * 0.33f + 1.0f;
    if (a <= 0.2f)
        return 1.0f - ((a - 0.05f) / 0.15f * 0.33f + 0.33f);
    return 1.0f - ((a - 0.2f) / 0.8f * 0.34f + 0.66f);
}

void VocalEngine::setPitchCorrection (float strength, float speed) noexcept
{
    // Not-a-number would pass every clamp below and reach the voices.
    if (! std::isfinite (strength) || ! std::isfinite (speed))
        return;
    if (std::abs (strength - lastStrength) < kSame && std::abs (speed - lastSpeed) < kSame)
        return;
    lastStrength = strength;
    lastSpeed = speed;

    float strengthOffset = strength - voiceStrength;
    if (std::abs (strengthOffset) < kSame)
        strengthOffset = 0.0f;
    const float attackOffset =
        std::abs (speed - voiceSpeed) < kSame ? 0.0f : speedToAttack (speed) - speedToAttack (voiceSpeed);

    tesmar_preset* p = engine_api_get_current_preset (engine.get());
    const int n = std::min (static_cast<int> (voiceBases.size()), voiceCount (p));
    for (int i = 0; i < n; ++i)
        if (voice* v = p->voices[i])
        {
            const VoiceBase& base = voiceBases[static_cast<size_t> (i)];
            v->effectiveClampFactor = clamp01 (base.clamp + strengthOffset);
            v->effectiveAttackTime = clamp01 (base.attack + attackOffset);
        }
}

void VocalEngine::applyKeyAndScale (int key, int scale) noexcept
{
    if (key != lastKey && key >= 0 && key < PITCH_CORRECTION_KEY_COUNT)
    {
        engine_api_set_key (engine.get(), &all_keys[key]);
        lastKey = key;
    }
    if (scale != lastScale && scale >= 0 && scale < PITCH_CORRECTION_SCALE_COUNT)
    {
        engine_api_set_scale (engine.get(), &all_scales[scale]);
        lastScale = scale;
    }
}

namespace
{
// Hands the chain a copy of its current stage with only the enabled flag changed, so every other
// setting of the stage stays as the preset had it.
template <typename Stage, typename Setter>
void switchStage (bool want, bool& applied, polish_t* chain, const Stage& current, Setter set)
{
    if (want == applied)
        return;
    applied = want;
    Stage stage = current;
    stage.enabled = want ? 1 : 0;
    set (chain, &stage);
}
} // namespace

void VocalEngine::applyModuleSwitches (bool fx, bool comp, bool eq, bool echo, bool reverb) noexcept
{
    fxOn = fx;
    polish_t* c = chain.get();
    switchStage (comp, compOn, c, c->comp_params, polish_set_compressor_params);
    switchStage (eq, eqOn, c, c->eq_params, polish_set_eq_params);
    switchStage (echo, echoOn, c, c->delay_params, polish_set_delay_params);
    switchStage (reverb, reverbOn, c, c->reverb_params, polish_set_reverb_params);
}

void VocalEngine::rest() noexcept
{
    resting = true;
    // Forget the input, the overlap-add tails and the pitch and phase history now, so that a resumed
    // engine starts like a new one instead of from what it heard before the pause.
    engine_api_reset_history (engine.get());
}

void VocalEngine::restartFramesAt (int64_t position) noexcept
{
    engine_api_state* e = engine.get();
    const int64_t hop = engine_api_get_setup (e)->hop;
    const auto offset = static_cast<int> (((position % hop) + hop) % hop);
    engine_api_reset_history (e);
    engine_api_reset_ring_input_buffer_and_set_offset (e, offset);
    // What the engine learnt from everything heard since it was built (the voice's running means,
    // the noise floor) goes too: left alone, every take would depend on what the host played
    // before it. The floor's learning starts over from a new engine's profile.
    lts_reset (engine_api_get_stats_ref (e));
    engine_api_reset_noise_profile (e);
    engine_api_set_noise_profile (e, newNoiseProfile.data());
    restartDue = false;
}

int32_t VocalEngine::samplesToNextFrame() const noexcept
{
    const engine_api_state* e = engine.get();
    const int32_t hop = engine_api_get_setup (e)->hop;
    return hop - engine_api_get_analysis_hop_phase_samples (e);
}

void VocalEngine::restartFramesCovered (int64_t position) noexcept
{
    restartPosition = position;
    // The crossfade reaches dry after this many samples, wherever the host's blocks end.
    restartIn = static_cast<int32_t> (std::ceil (fxMix * static_cast<float> (restartFadeSamples) - 1.0e-3f));
    restartDue = true;
    covering = true;
}

void VocalEngine::process (float* engineInput, float* outL, float* outR, int n) noexcept
{
    if (engineInput == nullptr || outL == nullptr || outR == nullptr || n <= 0)
        return;
    if (restartDue && restartIn < n)
    {
        // At dry the restart cuts nothing that is heard; the engine then warms up before it fades in.
        const int before = std::max (0, restartIn);
        run (engineInput, outL, outR, before);
        fxMix = 0.0f;
        restartFramesAt (restartPosition + before);
        if (! resting)
            warmUpLeft = warmUpSamples;
        covering = fxOn;
        run (engineInput + before, outL + before, outR + before, n - before);
        return;
    }
    if (restartDue)
    {
        restartIn -= n;
        restartPosition += n;
    }
    run (engineInput, outL, outR, n);
}

void VocalEngine::run (float* engineInput, float* outL, float* outR, int n) noexcept
{
    if (n <= 0)
        return;
    if (! fxOn && fxMix <= 0.0f)
    {
        // Faded out: the crossfade writes the dry signal whatever the outputs hold, so the engine
        // does nothing. Its statistics hold until it runs again; its own beat clock keeps time.
        if (! resting)
            rest();
        engine_api_state* e = engine.get();
        if (engine_api_get_use_internal_sequencer (e) != 0)
            engine_api_advance_sequencer (e, n);
        processFxCrossfade (engineInput, outL, outR, n);
        return;
    }
    if (resting)
    {
        resting = false;
        warmUpLeft = warmUpSamples;
    }
    engine_api_process (engine.get(), engineInput, outL, outR, n);
    processFxCrossfade (engineInput, outL, outR, n);
}

void VocalEngine::delayDry (const float* in, float* dry, int n) noexcept
{
    // Without latency the line would add a sample of delay of its own.
    if (latencySamples <= 0)
    {
        if (dry != nullptr)
            std::copy_n (in, n, dry);
        return;
    }
    const auto length = static_cast<int32_t> (dryLine.size());
    while (n > 0)
    {
        const int run = std::min (n, length - dryPos);
        float* line = dryLine.data() + dryPos;
        if (dry != nullptr)
        {
            std::copy_n (line, run, dry);
            dry += run;
        }
        std::copy_n (in, run, line);
        in += run;
        n -= run;
        dryPos += run;
        if (dryPos >= length)
            dryPos = 0;
    }
}

void VocalEngine::processFxCrossfade (const float* engineInput, float* outL, float* outR, int n) noexcept
{
    if (engineInput == nullptr || outL == nullptr || outR == nullptr || n <= 0)
        return;
    for (int i = 0; i < n;)
    {
        // A resumed engine stays unheard until it has warmed up, and so does one that is about to
        // restart its frames.
        const float target = fxOn && warmUpLeft == 0 && ! restartDue ? 1.0f : 0.0f;
        if (covering && fxMix == target && target > 0.0f)
            covering = false;
        const float step = covering ? restartStep : fxStep;
        if (fxMix == target)
        {
            // Settled until the block or the warm-up ends: the engine's output as it is, or the
            // dry signal exactly, whatever the engine wrote. Only the line needs the samples.
            const int run = warmUpLeft > 0 ? std::min (n - i, warmUpLeft) : n - i;
            if (warmUpLeft > 0)
                warmUpLeft -= run;
            if (target > 0.0f)
            {
                delayDry (engineInput + i, nullptr, run);
            }
            else
            {
                delayDry (engineInput + i, outL + i, run);
                std::copy_n (outL + i, run, outR + i);
            }
            i += run;
            continue;
        }

        if (warmUpLeft > 0)
            --warmUpLeft;
        float dry = 0.0f;
        delayDry (engineInput + i, &dry, 1);
        if (fxMix < target)
            fxMix = std::min (fxMix + step, target);
        else
            fxMix = std::max (fxMix - step, target);

        if (fxMix <= 0.0f)
        {
            outL[i] = dry;
            outR[i] = dry;
        }
        else if (fxMix < 1.0f)
        {
            outL[i] = fxMix * outL[i] + (1.0f - fxMix) * dry;
            outR[i] = fxMix * outR[i] + (1.0f - fxMix) * dry;
        }
        ++i;
    }
}
} // namespace Lumora
