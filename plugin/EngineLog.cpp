#include "EngineLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "vocoder/log.h"

namespace Lumora::EngineLog
{
namespace
{
    // Initial-exec: hosts load the plug-in at run time, and a dynamically allocated thread-local
    // would be allocated at its first use on each thread, which may well be the audio thread.
    [[gnu::tls_model ("initial-exec")]] thread_local bool onAudioThread = false;

    std::atomic<uint32_t> heldBack { 0 };
    std::atomic<uint32_t> reported { 0 };
    // Where the last held-back message came from: string literals of the engine, so the pointers
    // stay valid. Written one by one; a report racing a message may pair one's file with
    // another's line, which only the wording of that report shows.
    std::atomic<const char*> lastFile { nullptr };
    std::atomic<const char*> lastFormat { nullptr };
    std::atomic<int> lastLine { 0 };

    void onEngineMessage (log_event* event)
    {
        if (onAudioThread)
        {
            lastFile.store (event->file, std::memory_order_relaxed);
            lastFormat.store (event->fmt, std::memory_order_relaxed);
            lastLine.store (event->line, std::memory_order_relaxed);
            heldBack.fetch_add (1, std::memory_order_release);
            return;
        }
        char text[1024];
        va_list args;
        va_copy (args, event->args);
        std::vsnprintf (text, sizeof (text), event->fmt, args);
        va_end (args);
        write ("Tesmar Lumora engine: " + juce::String (event->file) + ":" + juce::String (event->line) + ": "
               + juce::String::fromUTF8 (text));
    }
} // namespace

void install() { log_set_callback (&onEngineMessage); }

AudioThreadScope::AudioThreadScope() noexcept : wasAudioThread (onAudioThread) { onAudioThread = true; }

AudioThreadScope::~AudioThreadScope() { onAudioThread = wasAudioThread; }

uint32_t heldBackCount() noexcept { return heldBack.load (std::memory_order_acquire); }

uint32_t reportHeldBack()
{
    const uint32_t total = heldBackCount();
    const uint32_t count = total - reported.exchange (total);
    if (count == 0)
        return 0;
    const char* file = lastFile.load (std::memory_order_relaxed);
    const char* format = lastFormat.load (std::memory_order_relaxed);
    write ("Tesmar Lumora engine: " + juce::String (count) + (count == 1 ? " message" : " messages")
           + " logged on the audio thread, not written there; the last from " + juce::String (file) + ":"
           + juce::String (lastLine.load (std::memory_order_relaxed)) + " (\"" + juce::String (format) + "\")");
    return count;
}

void write (const juce::String& line) { juce::Logger::writeToLog (line); }
} // namespace Lumora::EngineLog
