// The number-keeping copy that "Save As…" of a cloud preset writes: a preset of one array of
// numbers, from 1 to 16 MiB (the largest download is 8 MiB), as short numbers ("7", the most
// numbers per byte) and as long ones ("-0.123456789"). The bytes per second should stay flat as
// the size doubles; the process's peak resident size so far (KiB) is reported beside them, so run
// one size alone (--benchmark_filter) for the peak of that size.
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include "JsonNumbers.h"

namespace
{
juce::String presetOfNumbers (int mib, bool shortNumbers)
{
    const auto target = static_cast<size_t> (mib) * 1024 * 1024;
    std::string text = "{\"name\": \"Numbers\", \"values\": [";
    juce::Random random (1);
    while (text.size() + 16 < target)
    {
        if (shortNumbers)
            text += "7,";
        else
            text += juce::String (random.nextDouble() * 2.0 - 1.0, 9).toStdString() + ", ";
    }
    text += "0]}";
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}

void copyKeepingNumbers (benchmark::State& state)
{
    const auto mib = static_cast<int> (state.range (0));
    const auto text = presetOfNumbers (mib, state.range (1) != 0);
    for (auto _ : state)
    {
        const auto copy = Lumora::JsonNumbers::relayout (text, [] (juce::var& parsed) {
            if (auto* object = parsed.getDynamicObject())
                object->setProperty ("name", "Copy");
        });
        if (copy.kind != Lumora::JsonNumbers::Relayout::done)
            state.SkipWithError ("not laid out");
        benchmark::DoNotOptimize (copy.text.getCharPointer());
    }
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    state.counters["peak_KiB"] = static_cast<double> (usage.ru_maxrss);
    state.SetBytesProcessed (static_cast<int64_t> (text.getNumBytesAsUTF8()) * static_cast<int64_t> (state.iterations()));
}
} // namespace

BENCHMARK (copyKeepingNumbers)
    ->ArgsProduct ({ { 1, 2, 4, 8, 16 }, { 1, 0 } })
    ->ArgNames ({ "MiB", "short" })
    ->Unit (benchmark::kMillisecond)
    ->Iterations (2);

BENCHMARK_MAIN();
