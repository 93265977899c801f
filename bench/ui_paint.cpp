// A full repaint of the interface gallery (every icon, button style, cover, spinner, text weight,
// wrapped text, card shadow, wordmark) and of the plug-in window at its default size into an
// image at 1x and at 2x, as the window's software renderer paints it.
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "LumoraEditor.h"
#include "PluginProcessor.h"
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

void paintWindow (benchmark::State& state)
{
    const float scale = (float) state.range (0);
    Lumora::LumoraProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> window (processor.createEditor());
    juce::Image image (juce::Image::ARGB, juce::roundToInt (window->getWidth() * scale),
                       juce::roundToInt (window->getHeight() * scale), true);

    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        window->paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelData());
    }
    state.SetLabel (juce::String (image.getWidth()).toStdString() + " x " + juce::String (image.getHeight()).toStdString());
}
BENCHMARK (paintWindow)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    // The window's services keep to a scratch folder and a closed loopback port.
    const auto scratch = juce::File::createTempFile ("lumora-ui-paint");
    scratch.createDirectory();
    setenv ("LUMORA_SETTINGS_DIR", scratch.getChildFile ("settings").getFullPathName().toRawUTF8(), 1);
    setenv ("LUMORA_TOKEN_STORE_FILE", scratch.getChildFile ("session.json").getFullPathName().toRawUTF8(), 1);
    setenv ("LUMORA_CLOUD_URL", "http://127.0.0.1:9", 1);
    setenv ("LUMORA_ANALYTICS", "0", 1);
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    scratch.deleteRecursively();
    return 0;
}
