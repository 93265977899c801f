#pragma once
// What the tests of the performance controls share: a processor with a recording window host, a
// host listener that writes down gestures and values in order, and a look at the analytics
// events the controls send.
#include <memory>

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "Analytics.h"
#include "PluginProcessor.h"
#include "support/ui_test_kit.h"

namespace lumora_controls_test
{
// What a host hears of parameter changes: "begin strength", "strength 0.5", "end strength".
struct HostLog : juce::AudioProcessorListener
{
    explicit HostLog (Lumora::LumoraProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostLog() override { processor.removeListener (this); }

    juce::String idOf (int index) const
    {
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]))
            return ranged->paramID;
        return {};
    }
    juce::RangedAudioParameter& parameter (int index) const
    {
        return *dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]);
    }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        events.add (idOf (index) + " " + juce::String (parameter (index).convertFrom0to1 (value), 4));
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        events.add ("begin " + idOf (index));
    }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        events.add ("end " + idOf (index));
    }

    // Gestures are pairs that never nest.
    bool gesturesPaired() const
    {
        juce::String open;
        for (const auto& e : events)
        {
            if (e.startsWith ("begin "))
            {
                if (open.isNotEmpty())
                    return false;
                open = e.fromFirstOccurrenceOf (" ", false, false);
            }
            else if (e.startsWith ("end "))
            {
                if (open != e.fromFirstOccurrenceOf (" ", false, false))
                    return false;
                open = {};
            }
        }
        return open.isEmpty();
    }

    int count (const juce::String& prefix) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.startsWith (prefix) ? 1 : 0;
        return n;
    }

    Lumora::LumoraProcessor& processor;
    juce::StringArray events;
};

// Holds the analytics lock for its life, so the service's thread sends nothing away meanwhile;
// events() lists what was queued since it began (settled bursts made due at once), as
// "name property=value …" with the caller's properties only.
struct AnalyticsWatch
{
    AnalyticsWatch() : lock (analytics->getLock())
    {
        analytics->moveDueSettled (juce::Time::getMillisecondCounter() + 10000); // earlier bursts
        before = analytics->queuedEvents().size();
    }

    juce::StringArray events()
    {
        analytics->moveDueSettled (juce::Time::getMillisecondCounter() + 10000);
        juce::StringArray out;
        const auto queued = analytics->queuedEvents();
        for (int i = before; i < queued.size(); ++i)
        {
            const auto& e = queued.getReference (i);
            auto text = e["event"].toString();
            if (auto* props = e["properties"].getDynamicObject())
                for (const auto* name : { "key", "scale", "module", "on" })
                    if (props->hasProperty (name))
                    {
                        const auto v = props->getProperty (name);
                        text << " " << name << "=" << (v.isBool() ? juce::String (v ? "true" : "false") : v.toString());
                    }
            out.add (text);
        }
        return out;
    }

    juce::SharedResourcePointer<Lumora::Analytics> analytics;
    juce::ScopedLock lock;
    int before = 0;
};

struct Controls : ::testing::Test
{
    // The parameters' own defaults (every module on, speed 1), not the first preset's: the
    // cases and pictures start from there.
    Controls()
    {
        host.processor = &processor;
        for (auto* p : processor.getParameters())
            p->setValueNotifyingHost (p->getDefaultValue());
    }

    float plain (const char* id) const
    {
        auto* p = processor.parameters.getParameter (id);
        return p->convertFrom0to1 (p->getValue());
    }
    void setPlain (const char* id, float v) { processor.parameters.set (id, v, false); }

    Lumora::LumoraProcessor processor;
    lumora_ui_test::RecordingHost host;
};

// Shift held (or not) for the events that follow, as the keyboard reports it.
inline void holdShift (bool down)
{
    auto mods = juce::ModifierKeys::currentModifiers;
    juce::ModifierKeys::currentModifiers = down ? mods.withFlags (juce::ModifierKeys::shiftModifier)
                                                : mods.withoutFlags (juce::ModifierKeys::shiftModifier);
}
} // namespace lumora_controls_test
