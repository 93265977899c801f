#pragma once
// Names of the correction's keys and scales as the window shows them, the order in which the
// scale menu and the wheel step through the scales, and the note names of the pitch readout.
#include <array>

namespace Lumora::Scales
{
// By the "key" parameter's value, C to B.
inline constexpr std::array<const char*, 12> keyNames { "C",     "C\u266f/D\u266d", "D", "D\u266f/E\u266d",
                                                         "E",     "F", "F\u266f/G\u266d", "G",
                                                         "G\u266f/A\u266d", "A", "A\u266f/B\u266d", "B" };

// By the "scale" parameter's value.
inline constexpr std::array<const char*, 15> scaleNames { "Major",
                                                           "Minor",
                                                           "Major Pentatonic",
                                                           "Minor Pentatonic",
                                                           "Blues",
                                                           "Harmonic Minor",
                                                           "Whole Tone",
                                                           "Chromatic",
                                                           "Just Intonation",
                                                           "Mixolydian",
                                                           "Dorian",
                                                           "Phrygian Dominant",
                                                           "Phrygian",
                                                           "Lydian",
                                                           "Just Intonation Minor" };

// Scale values in menu order: related scales sit together, the tunings come last.
inline constexpr std::array<int, 15> scaleMenuOrder { 0, 1, 5, 2, 3, 7, 4, 10, 12, 11, 13, 9, 6, 8, 14 };

// The scale without a key.
inline constexpr int chromatic = 7;

// By pitch class.
inline constexpr std::array<const char*, 12> noteNames { "C",       "C\u266f", "D",       "D\u266f", "E",       "F",
                                                          "F\u266f", "G",       "G\u266f", "A",       "A\u266f", "B" };

// Where a scale stands in the menu; 0 for a value that is no scale.
constexpr int menuPositionOf (int scale)
{
    for (int i = 0; i < (int) scaleMenuOrder.size(); ++i)
        if (scaleMenuOrder[(size_t) i] == scale)
            return i;
    return 0;
}
} // namespace Lumora::Scales
