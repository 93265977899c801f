// A full repaint of the interface gallery (every icon, button style, cover, spinner, text weight,
// wrapped text, card shadow, wordmark) into an image at 1x and at 2x, as the window's software
// renderer paints it.
#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "gallery.h"

namespace
{
void paintGallery (benchmark::State& state)
{
    const float scale = (float) state.range (0);
    lumora_ui_test::Gallery gallery;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (gallery.getWidth() * scale),
                       juce::roundToInt (gallery.getHeight() * scale), true);

    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        gallery.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelData());
    }
    state.SetLabel (juce::String (image.getWidth()).toStdString() + " x " + juce::String (image.getHeight()).toStdString());
}
BENCHMARK (paintGallery)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
