#pragma once
// Helpers for driving the processor in-process: a message pump, a scripted play head, test
// signals, and a block runner that feeds a whole signal through processBlock.
#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "PluginProcessor.h"

namespace juce
{
// JUCE's Linux message loop step; the tests are the message thread (see juce_test_main.cpp).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace lumora_processor_test
{
// Runs every message posted so far (and any they post).
inline void pumpMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

struct ScriptedPlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! present)
            return {};
        PositionInfo info;
        info.setIsPlaying (playing);
        if (hasPpq)
            info.setPpqPosition (ppq);
        if (hasBpm)
            info.setBpm (bpm);
        if (hasTime)
            info.setTimeInSamples (timeInSamples);
        return info;
    }

    bool present = true;
    bool playing = true;
    bool hasPpq = true;
    double ppq = 0.0;
    bool hasBpm = true;
    double bpm = 120.0;
    bool hasTime = false;
    int64_t timeInSamples = 0;
};

// A voice-like test signal: a 180 Hz tone with eight harmonics, a slow vibrato (so that
// cross-correlation has one clear peak) and an optional noise floor.
inline std::vector<float> voiceLike (int n, double rate, uint32_t seed = 1, float noiseLevel = 0.02f)
{
    std::vector<float> x (static_cast<size_t> (n));
    std::mt19937 rng (seed);
    std::normal_distribution<float> noise (0.0f, noiseLevel > 0.0f ? noiseLevel : 1.0f);
    double phase = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double t = i / rate;
        const double f0 = 180.0 * (1.0 + 0.03 * std::sin (2.0 * juce::MathConstants<double>::pi * 5.0 * t));
        phase += f0 / rate;
        phase -= std::floor (phase);
        float s = 0.0f;
        for (int h = 1; h <= 8; ++h)
            s += static_cast<float> (std::sin (2.0 * juce::MathConstants<double>::pi * h * phase) / h);
        x[static_cast<size_t> (i)] = 0.25f * s + (noiseLevel > 0.0f ? noise (rng) : 0.0f);
    }
    return x;
}

// Feeds `left`/`right` through the processor in blocks whose lengths `nextBlock` gives; returns
// the two output channels. The buffer has `channels` channels (1 or 2).
inline void runBlocks (Lumora::LumoraProcessor& p, const std::vector<float>& left, const std::vector<float>& right,
                       std::vector<float>& outL, std::vector<float>& outR, const std::function<int()>& nextBlock,
                       bool bypassed = false, int channels = 2)
{
    const int total = static_cast<int> (left.size());
    outL.assign (left.size(), 0.0f);
    outR.assign (left.size(), 0.0f);
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    for (int pos = 0; pos < total;)
    {
        const int n = std::min (nextBlock(), total - pos);
        buffer.setSize (channels, n, false, false, true);
        std::copy (left.begin() + pos, left.begin() + pos + n, buffer.getWritePointer (0));
        if (channels > 1)
            std::copy (right.begin() + pos, right.begin() + pos + n, buffer.getWritePointer (1));
        if (bypassed)
            p.processBlockBypassed (buffer, midi);
        else
            p.processBlock (buffer, midi);
        std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, outL.begin() + pos);
        if (channels > 1)
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + n, outR.begin() + pos);
        pos += n;
    }
}

// The lag (0..maxLag) at which y best matches x, by normalised cross-correlation, refined
// between samples by a parabola through the peak and its neighbours: at high rates a band-limited
// signal's peak is flat over a few samples.
inline double bestLag (const std::vector<float>& x, const std::vector<float>& y, int maxLag, int skip)
{
    const int n = static_cast<int> (std::min (x.size(), y.size()));
    auto score = [&] (int lag)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int i = skip + maxLag; i < n; ++i)
        {
            const double a = x[static_cast<size_t> (i - lag)], b = y[static_cast<size_t> (i)];
            xy += a * b;
            xx += a * a;
            yy += b * b;
        }
        return xx > 0.0 && yy > 0.0 ? xy / std::sqrt (xx * yy) : 0.0;
    };
    std::vector<double> scores (static_cast<size_t> (maxLag + 1));
    int best = 0;
    for (int lag = 0; lag <= maxLag; ++lag)
    {
        scores[static_cast<size_t> (lag)] = score (lag);
        if (scores[static_cast<size_t> (lag)] > scores[static_cast<size_t> (best)])
            best = lag;
    }
    if (best == 0 || best == maxLag)
        return best;
    const double a = scores[static_cast<size_t> (best - 1)], b = scores[static_cast<size_t> (best)],
                 c = scores[static_cast<size_t> (best + 1)];
    const double curve = a - 2.0 * b + c;
    return curve < 0.0 ? best + 0.5 * (a - c) / curve : best;
}
} // namespace lumora_processor_test
