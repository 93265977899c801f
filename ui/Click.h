#pragma once
// What every view of the window counts as a click: a release after a press that did not move
// 4 pixels or more, however long the press was held. The framework's "dragged since mouse down"
// is also true for a still press held longer than 300 ms, which would swallow a slow click.
#include <juce_gui_basics/juce_gui_basics.h>

namespace Lumora
{
inline bool isClick (const juce::MouseEvent& e) { return ! e.source.hasMovedSignificantlySincePressed(); }
} // namespace Lumora
