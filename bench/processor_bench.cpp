// The processor's processBlock at 48 kHz, block 256, over a voice-like signal, with the mastering
// chain off: the pitch path with the FX module on, and with it off once the crossfade has reached
// dry (the engine rests; what is left is the processor's own pass and the dry line).
#include <cmath>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "PluginProcessor.h"
#include "StarterPresets.h"
#include "kit/denormals.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

std::vector<float> voiceLike (int n)
{
    std::vector<float> x (static_cast<size_t> (n));
    double phase = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double f0 = 180.0 * (1.0 + 0.03 * std::sin (2.0 * juce::MathConstants<double>::pi * 5.0 * i / kRate));
        phase += f0 / kRate;
        phase -= std::floor (phase);
        float s = 0.0f;
        for (int h = 1; h <= 8; ++h)
            s += static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * h * phase) / h);
        x[static_cast<size_t> (i)] = 0.25f * s;
    }
    return x;
}

// Items are blocks; the first second runs before timing, so the FX-off case is resting by then.
void BM_ProcessorPitchPath (benchmark::State& state)
{
    const bool fxOn = state.range (0) != 0;
    Lumora::LumoraProcessor p;
    p.prepareLoad (Lumora::StarterPresets::all().front(), Lumora::LumoraProcessor::LoadMode::applyDefaults);
    p.prepareToPlay (kRate, kBlock);
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
    for (const char* id : { "bypass_comp", "bypass_eq", "bypass_echo", "bypass_reverb" })
        p.parameters.set (id, 1.0f);
    p.parameters.set ("bypass_fx", fxOn ? 0.0f : 1.0f);

    const auto x = voiceLike (static_cast<int> (kRate));
    juce::AudioBuffer<float> buffer (2, kBlock);
    juce::MidiBuffer midi;
    kit::set_no_denormals_for_thread();
    size_t pos = 0;
    auto next = [&]
    {
        if (pos + kBlock > x.size())
            pos = 0;
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, x.data() + pos, kBlock);
        pos += kBlock;
        p.processBlock (buffer, midi);
    };
    for (size_t i = 0; i < x.size() / kBlock; ++i)
        next();
    for (auto _ : state)
    {
        next();
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    state.SetItemsProcessed (state.iterations());
}
BENCHMARK (BM_ProcessorPitchPath)->ArgName ("fx")->Arg (1)->Arg (0)->Unit (benchmark::kMicrosecond);
} // namespace

int main (int argc, char** argv)
{
    setenv ("LUMORA_ANALYTICS", "0", 1);
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
