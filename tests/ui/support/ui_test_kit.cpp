/*
 * Gives the interface tests pictures to compare, a window to send events through and a host that
 * records requests. A comparison renders the component, writes the picture to disk and reads it
 * back before setting it against the reference. DesktopWindow feeds events to the component's peer
 * on a clock of its own, which carries on from one window to the next. The host's popups and tips
 * are deleted by posted messages, so they live until a test pumps the queue.
 */
#include "ui_test_kit.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace juce
{
// JUCE's Linux message loop step; the tests are the message thread (see juce_test_main.cpp).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace lumora_ui_test
{
void ignoreXErrors(); // x11_errors.cpp

namespace
{
    constexpr double maxShareOff = 0.002; // of the pixels
    constexpr int levelsOff = 16;

    bool writePng (const juce::Image& image, const juce::File& file)
    {
        file.getParentDirectory().createDirectory();
        // FileOutputStream writes on from the end of an existing file, so an old picture has to go
        // first.
        file.deleteFile();
        juce::FileOutputStream out (file);
        return out.openedOk() && juce::PNGImageFormat().writeImageToStream (image, out);
    }

    juce::String fileNameFor (const juce::String& name, float scale)
    {
        const auto scaleText = scale == std::floor (scale) ? juce::String ((int) scale) : juce::String (scale);
        return name + "@" + scaleText + "x";
    }

    bool updatingReferences()
    {
        const char* value = std::getenv ("LUMORA_UI_UPDATE_REFERENCES");
        // Only the exact value "1" switches to updating. With anything else, or with the variable
        // unset, references are compared and not overwritten.
        return value != nullptr && std::strcmp (value, "1") == 0;
    }
} // namespace

juce::File snapshotDirectory() { return juce::File (LUMORA_UI_SNAPSHOT_DIR); }
juce::File referenceDirectory() { return juce::File (LUMORA_SOURCE_DIR).getChildFile ("tests/ui/reference"); }

juce::Image snapshot (juce::Component& component, float scale)
{
    return component.createComponentSnapshot (component.getLocalBounds(), true, scale);
}

ImageDifference compareImages (const juce::Image& actualImage, const juce::Image& expectedImage, int tolerance)
{
    ImageDifference result;
    // Brings both pictures to four bytes per pixel, which the channel loop relies on. With a
    // three-byte format its fourth read would land in the next pixel.
    const auto actual = actualImage.convertedToFormat (juce::Image::ARGB);
    const auto expected = expectedImage.convertedToFormat (juce::Image::ARGB);
    // With different sizes the counts stay 0 and there is no difference image, so callers must
    // look at sameSize before the rest.
    result.sameSize = actual.getBounds() == expected.getBounds();
    if (! result.sameSize)
        return result;

    result.difference = juce::Image (juce::Image::ARGB, actual.getWidth(), actual.getHeight(), true);
    const juce::Image::BitmapData a (actual, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData e (expected, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData d (result.difference, juce::Image::BitmapData::writeOnly);

    for (int y = 0; y < actual.getHeight(); ++y)
        for (int x = 0; x < actual.getWidth(); ++x)
        {
            const auto* pa = a.getPixelPointer (x, y);
            const auto* pe = e.getPixelPointer (x, y);
            bool off = false;
            // The limit itself still passes: with a tolerance of 16, levels 100 and 116 agree
            // while 100 and 117 do not.
            for (int c = 0; c < 4; ++c)
                off = off || std::abs ((int) pa[c] - (int) pe[c]) > tolerance;

            ++result.pixels;
            if (off)
            {
                ++result.pixelsOff;
                d.setPixelColour (x, y, juce::Colours::red);
            }
            else
            {
                const auto colour = a.getPixelColour (x, y);
                // Keeps 30 % of the actual colour over black, so the red pixels stand out. Alpha
                // is forced to full first, so that transparent areas come out opaque as well.
                d.setPixelColour (x, y, juce::Colours::black.interpolatedWith (colour.withAlpha (1.0f), 0.3f));
            }
        }
    return result;
}

::testing::AssertionResult matchesReference (juce::Component& component, const juce::String& name, float scale,
                                             const juce::File& references)
{
    const auto baseName = fileNameFor (name, scale);
    const auto picture = snapshot (component, scale);
    const auto written = snapshotDirectory().getChildFile (baseName + ".png");
    if (! writePng (picture, written))
        return ::testing::AssertionFailure() << "cannot write " << written.getFullPathName();

    const auto referenceFile = references.getChildFile (baseName + ".png");
    // Updating returns before any comparison, so success here says only that the file was written.
    if (updatingReferences())
    {
        if (! writePng (picture, referenceFile))
            return ::testing::AssertionFailure() << "cannot write " << referenceFile.getFullPathName();
        return ::testing::AssertionSuccess() << "reference written: " << referenceFile.getFullPathName();
    }

    // Gives an invalid image when the file is missing or cannot be decoded, and both end in the
    // failure below.
    const auto reference = juce::ImageFileFormat::loadFrom (referenceFile);
    if (! reference.isValid())
        return ::testing::AssertionFailure() << "no reference " << referenceFile.getFullPathName()
                                             << "; make it with scripts/ui-references.sh and look at it";

    // Both sides through the same PNG round trip.
    const auto actual = juce::ImageFileFormat::loadFrom (written);
    const auto difference = compareImages (actual, reference, levelsOff);
    const bool sizeOk = difference.sameSize;
    // The cast cuts the fraction off. A 760 x 480 picture at scale 1 has 364800 pixels, and 0.2 %
    // of that is 729.6, so 729 may be off and 730 fail.
    const bool pixelsOk = sizeOk && difference.pixelsOff <= (int) (maxShareOff * difference.pixels);
    if (sizeOk && pixelsOk)
        return ::testing::AssertionSuccess();

    const auto actualFile = snapshotDirectory().getChildFile (baseName + "-actual.png");
    const auto diffFile = snapshotDirectory().getChildFile (baseName + "-diff.png");
    writePng (picture, actualFile);
    auto failure = ::testing::AssertionFailure();
    if (! sizeOk)
    {
        failure << baseName << ": " << actual.getWidth() << " x " << actual.getHeight() << " against the reference's "
                << reference.getWidth() << " x " << reference.getHeight();
    }
    else
    {
        // Written only when the sizes match, since otherwise there is no difference image.
        writePng (difference.difference, diffFile);
        failure << baseName << ": " << difference.pixelsOff << " of " << difference.pixels << " pixels ("
                << juce::String (100.0 * difference.pixelsOff / difference.pixels, 3) << " %) more than " << levelsOff
                << " levels off; see " << diffFile.getFullPathName();
    }
    return failure << "; actual picture " << actualFile.getFullPathName();
}

//==================================================================================================
namespace
{
    // Event times only move forward across windows, so that no press looks like the second half
    // of an earlier test's double click.
    std::int64_t lastEventTime = 0;
} // namespace

bool DesktopWindow::available()
{
    // Checks only that the variable is set and not empty. Whether a window can really be opened
    // shows in the constructor.
    const char* display = std::getenv ("DISPLAY");
    return display != nullptr && *display != 0;
}

DesktopWindow::DesktopWindow (juce::Component& content) : component (content)
{
    ignoreXErrors();
    // Starts at least a second after the last window's final time, even when that window's clock
    // had been moved ahead of the real one by wait.
    now = juce::jmax ((std::int64_t) juce::Time::currentTimeMillis(), lastEventTime + 1000);
    component.setTopLeftPosition (40, 40);
    component.addToDesktop (0);
    component.setVisible (true);
    // The peer belongs to the component and exists only while it is on the desktop. This pointer
    // must not be used after the component has been taken off.
    windowPeer = component.getPeer();
    if (windowPeer == nullptr)
        throw std::runtime_error ("no window for the component (no X display?)");
}

DesktopWindow::~DesktopWindow()
{
    lastEventTime = now;
    // Whatever is under the pointer hears that it left, as when a window closes.
    if (component.isOnDesktop())
    {
        leave();
        component.removeFromDesktop();
    }
    // The modifiers are global to the process, so a button still held here would show up in the
    // next test.
    juce::ModifierKeys::currentModifiers = {};
    pumpMessages();
}

void DesktopWindow::send (juce::Point<float> p, juce::ModifierKeys mods)
{
    // What the windowing system does before it hands the event on: the pointer is there (the
    // framework reads the live pointer, for example to tell whether a component is under it)
    // and the buttons are held.
    juce::Desktop::setMousePosition (windowPeer->localToGlobal (p).roundToInt());
    // Takes only the mouse buttons from mods. Keyboard modifiers already set in currentModifiers
    // stay, and those in mods are ignored.
    juce::ModifierKeys::currentModifiers = juce::ModifierKeys::currentModifiers.withoutMouseButtons().withFlags (
        mods.getRawFlags() & juce::ModifierKeys::allMouseButtonModifiers);
    windowPeer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p, juce::ModifierKeys::currentModifiers,
                                  juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, now);
    // Moves the clock on after each event, so a click's release comes 20 ms after its press by
    // default. Two clicks in a row on one spot are close enough to count as a double click unless
    // the test calls wait between them.
    now += step;
}

void DesktopWindow::move (juce::Point<float> p) { send (p, held); }

void DesktopWindow::press (juce::Point<float> p, juce::ModifierKeys buttons)
{
    // Kept so that the drags that follow carry the same buttons until release clears them.
    held = buttons;
    send (p, held);
}

void DesktopWindow::drag (juce::Point<float> p) { send (p, held); }

void DesktopWindow::release (juce::Point<float> p)
{
    // Cleared before sending, because the framework recognises a release by the buttons no longer
    // being down.
    held = {};
    send (p, held);
}

void DesktopWindow::click (juce::Point<float> p, juce::ModifierKeys buttons)
{
    press (p, buttons);
    release (p);
}

void DesktopWindow::wheel (juce::Point<float> p, float deltaY)
{
    juce::MouseWheelDetails details;
    details.deltaX = 0.0f;
    details.deltaY = deltaY;
    details.isReversed = false;
    details.isSmooth = false;
    details.isInertial = false;
    // The position goes along with the event, and unlike send this does not move the display's
    // pointer.
    windowPeer->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, p, now, details);
    now += step;
}

bool DesktopWindow::key (const juce::KeyPress& keyPress)
{
    // The key event itself carries no time. The step only keeps the mouse events around it apart.
    now += step;
    return windowPeer->handleKeyPress (keyPress);
}

void DesktopWindow::leave() { send ({ -100.0f, -100.0f }, held); }

//==================================================================================================
void RecordingHost::showPopup (std::unique_ptr<juce::Component> component, juce::Point<int> position)
{
    // A popup that is replaced counts as closed, so showing two in a row gives popupsShown 2 and
    // popupsClosed 1.
    closePopup();
    popup = std::move (component);
    popupPosition = position;
    ++popupsShown;
}

void RecordingHost::closePopup()
{
    if (popup == nullptr)
        return;
    // Posted, as the window does: menus close themselves from their own callbacks.
    auto* closing = popup.release();
    juce::MessageManager::callAsync ([closing] { delete closing; });
    ++popupsClosed;
}

void RecordingHost::showTip (std::unique_ptr<juce::Component> component, juce::Point<int> position)
{
    hideTip();
    tip = std::move (component);
    tipPosition = position;
    ++tipsShown;
    if (parentTips && window != nullptr)
    {
        // Made a child first, so that the position is then relative to the window.
        window->addAndMakeVisible (*tip);
        tip->setTopLeftPosition (position);
    }
}

void RecordingHost::hideTip()
{
    if (tip == nullptr)
        return;
    // The tip leaves its parent at once and is deleted later, so a view that asks right after
    // hiding no longer finds it on screen.
    auto* hiding = tip.release();
    if (auto* parent = hiding->getParentComponent())
        parent->removeChildComponent (hiding);
    juce::MessageManager::callAsync ([hiding] { delete hiding; });
    ++tipsHidden;
}

juce::Point<int> RecordingHost::toWindow (juce::Component& component, juce::Point<int> point)
{
    auto* target = window != nullptr ? window : component.getTopLevelComponent();
    // Remembered for windowArea, which is given no component to start from. The safe pointer turns
    // null if that component is deleted, and windowArea then returns an empty rectangle.
    lastTopLevel = component.getTopLevelComponent();
    return target->getLocalPoint (&component, point);
}

juce::Rectangle<int> RecordingHost::windowArea()
{
    auto* target = window != nullptr ? window : lastTopLevel.getComponent();
    return target != nullptr ? target->getLocalBounds() : juce::Rectangle<int>();
}

void pumpMessages()
{
    // Stops at the first call that finds nothing waiting. A message that always posts another
    // would keep this loop running for ever.
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

std::string scaleName (const ::testing::TestParamInfo<float>& scale)
{
    // The cast drops decimals, so this suits whole scales only: 1.0 and 1.5 would both be named
    // x1, and test names must be unique.
    return juce::String ("x" + juce::String ((int) scale.param)).toStdString();
}

bool pumpUntil (const std::function<bool()>& done, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        // Pumps and checks before looking at the clock, so done is asked at least once even with a
        // timeout of 0.
        pumpMessages();
        if (done())
            return true;
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        // Gives other threads time to work and post their results, instead of spinning.
        juce::Thread::sleep (5);
    }
}
} // namespace lumora_ui_test
