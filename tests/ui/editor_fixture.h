#pragma once
// A plug-in instance with its window, for the window's tests. The services the window starts
// talk to a closed loopback port, and settings and session live in this run's own folder.
#include <memory>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "DeviceSettings.h"
#include "LumoraEditor.h"
#include "PluginProcessor.h"

namespace lumora_ui_test
{
class EditorTest : public ::testing::Test
{
protected:
    // Every window setting back to its default.
    void SetUp() override;
    void TearDown() override;

    // The window the plug-in makes for the host.
    Lumora::LumoraEditor& open();
    void close();

    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    std::unique_ptr<Lumora::LumoraProcessor> processor = std::make_unique<Lumora::LumoraProcessor>();
    std::unique_ptr<Lumora::LumoraEditor> editor;
};

// A plain component that says whether it still exists.
struct Marked : juce::Component
{
    Marked (int w, int h) { setSize (w, h); }
    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::darkgrey); }
    void mouseDown (const juce::MouseEvent&) override { ++presses; }
    int presses = 0;
};
} // namespace lumora_ui_test
