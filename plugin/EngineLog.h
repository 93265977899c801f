#pragma once
// Where the engine's log messages go inside the plug-in. The engine logs through one process-wide
// callback; without it a message is a formatted, flushed write to standard output, wherever it
// comes from. The plug-in's callback writes a message (to the framework's logger, standard error
// without one) only on threads that are not audio threads. On an audio thread it writes and
// formats nothing: it counts the message and keeps where it came from, and the message thread
// reports that later (reportHeldBack).
#include <cstdint>

#include <juce_core/juce_core.h>

namespace Lumora::EngineLog
{
// Installs the callback. Cheap and idempotent: every processor calls it when it is made.
void install();

// Marks the calling thread as an audio thread while the scope lives (scopes nest).
class AudioThreadScope
{
public:
    AudioThreadScope() noexcept;
    ~AudioThreadScope();
    AudioThreadScope (const AudioThreadScope&) = delete;
    AudioThreadScope& operator= (const AudioThreadScope&) = delete;

private:
    bool wasAudioThread;
};

// Engine messages logged on audio threads since the process started (never written there).
uint32_t heldBackCount() noexcept;

// Message thread: one line naming the messages held back since the last call and where the last
// of them came from; nothing when there were none. Returns how many it reported.
uint32_t reportHeldBack();

// One line of the plug-in's own diagnostics, on any thread but an audio thread.
void write (const juce::String& line);
} // namespace Lumora::EngineLog
