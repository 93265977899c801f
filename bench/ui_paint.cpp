// A full repaint of the interface gallery (every icon, button style, cover, spinner, text weight,
// wrapped text, card shadow, wordmark) and of the plug-in window at its default size into an
// image at 1x and at 2x, as the window's software renderer paints it; the window's 33 ms tick
// without painting; what a tick repaints (the output strip and the pitch readout); one frame of
// the effect chain's animation; the whole controls column; the preset browser with 300 rows, one
// frame of a pending row's spinner, and the browser's refresh of 500 My Presets entries; the sign-in
// card while it waits for the browser, alone, in the window, and the spinner's square its timer
// repaints; the footer with its hints and with a message; the browser's toast strip; and a factory
// row's load on the message thread.
#include <cmath>
#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "AccountService.h"
#include "Browser.h"
#include "ControlsColumn.h"
#include "EditedPreset.h"
#include "SettingsMenu.h"
#include "StarterPresets.h"
#include "DeviceSettings.h"
#include "EditorTick.h"
#include "FactoryCatalog.h"
#include "Footer.h"
#include "LumoraEditor.h"
#include "OutputStrip.h"
#include "PanelOverlay.h"
#include "PresetLibrary.h"
#include "PluginProcessor.h"
#include "UIHost.h"
#include "gallery.h"

namespace juce
{
// The framework's own message pump (juce_events), declared where it is defined.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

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

// A window that answers what the controls ask and does nothing else.
struct QuietHost : Lumora::UIHost
{
    explicit QuietHost (Lumora::LumoraProcessor& p) : processor (p) {}
    Lumora::LumoraProcessor& getProcessor() override { return processor; }
    Lumora::AccountService& getAccount() override { std::abort(); }
    Lumora::DeviceSettings& getSettings() override { std::abort(); }
    Lumora::PresetLibrary& getLibrary() override { std::abort(); }
    void setHelp (const juce::String&) override {}
    void setFine (bool) override {}
    void openPanel (Lumora::Panel) override {}
    void showToast (const Lumora::Toast&) override {}
    void checkForUpdates() override {}
    void showPopup (std::unique_ptr<juce::Component>, juce::Point<int>) override {}
    void closePopup() override {}
    bool isPopupShown() override { return false; }
    void showTip (std::unique_ptr<juce::Component>, juce::Point<int>) override {}
    void hideTip() override {}
    bool isMouseOverTip() override { return false; }
    void loadEntry (const Lumora::PresetEntry&) override {}
    void openPresetFile() override {}
    void importPresetFiles() override {}
    void saveOpenedPreset() override {}
    void moveToTrash (const Lumora::PresetEntry&) override {}
    void saveAs (const Lumora::PresetEntry&) override {}
    void saveEditedPreset() override {}
    void showTab (Lumora::BrowserTab) override {}
    void openUrl (const juce::String&) override {}
    juce::Point<int> toWindow (juce::Component&, juce::Point<int> p) override { return p; }
    juce::Rectangle<int> windowArea() override { return { 760, 480 }; }

    Lumora::LumoraProcessor& processor;
};

// The controls as the window at its default size holds them, with a voice and a level.
struct Controls
{
    Controls()
    {
        column.setBounds (0, 0, 246, 386);
        strip.setBounds (0, 0, 60, 386);
        column.readout.shown = { true, 69, 12.0f };
        column.chainView.chainLevel = -12.0f;
        strip.meterDb = { -8.0f, -9.5f };
    }

    Lumora::LumoraProcessor processor;
    QuietHost host { processor };
    Lumora::ControlsColumn column { host };
    Lumora::OutputStrip strip { host };
    Lumora::EditorTick tick { processor, host, strip, column };
};

void tickWithoutPainting (benchmark::State& state)
{
    Controls c;
    double t = 0.0;
    c.tick.seconds = [&t] { return t; };
    int n = 0;
    for (auto _ : state)
    {
        // A vibrato voice with a level, and now and then a parameter moved by the host.
        c.processor.peakLeft.store (0.4f);
        c.processor.peakRight.store (0.3f);
        c.processor.pitch.store (60.0f + 0.4f * std::sin ((float) n * 0.3f));
        if (n % 8 == 0)
            c.processor.parameters.getParameter ("strength")->setValueNotifyingHost ((float) (n % 100) / 100.0f);
        benchmark::DoNotOptimize (c.tick.run());
        t += 0.033;
        ++n;
    }
}
BENCHMARK (tickWithoutPainting)->Unit (benchmark::kMicrosecond);

// Paints the components into one image at the scale, as the renderer does for their regions.
void paintInto (benchmark::State& state, std::initializer_list<juce::Component*> components)
{
    const float scale = (float) state.range (0);
    int w = 0, h = 0;
    for (auto* c : components)
    {
        w = std::max (w, c->getWidth());
        h += c->getHeight();
    }
    juce::Image image (juce::Image::ARGB, juce::roundToInt (w * scale), juce::roundToInt (h * scale), true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        for (auto* c : components)
        {
            c->paintEntireComponent (g, true);
            g.addTransform (juce::AffineTransform::translation (0.0f, (float) c->getHeight()));
        }
        benchmark::DoNotOptimize (image.getPixelData());
    }
}

// Every tick repaints the output strip, and the readout when its reading changed.
void paintTickRegions (benchmark::State& state)
{
    Controls c;
    paintInto (state, { &c.strip, &c.column.readout });
}
BENCHMARK (paintTickRegions)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

void paintChainFrame (benchmark::State& state)
{
    Controls c;
    paintInto (state, { &c.column.chainView });
}
BENCHMARK (paintChainFrame)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

void paintControlsColumn (benchmark::State& state)
{
    Controls c;
    paintInto (state, { &c.column });
}
BENCHMARK (paintControlsColumn)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

// The header over an edited opened file (name, badge, "Save As…", sign-in and settings buttons).
void paintHeader (benchmark::State& state)
{
    Lumora::LumoraProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> made (processor.createEditor());
    auto& window = dynamic_cast<Lumora::LumoraEditor&> (*made);
    {
        const juce::ScopedLock sl (processor.presetLock);
        processor.currentPreset.source = Lumora::PresetRecord::file;
        processor.currentPreset.id = "opened//tmp/Lead Vocal.json";
        processor.currentPreset.name = "Lead Vocal";
        processor.currentPreset.file_path = "/tmp/Lead Vocal.json";
    }
    processor.applyPresetDefaults ({}, false);
    processor.parameters.set (Lumora::ParamIDs::strength, 0.3f);
    window.getHeader().refresh();
    paintInto (state, { &window.getHeader() });
}
BENCHMARK (paintHeader)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

void paintSettingsMenu (benchmark::State& state)
{
    Lumora::LumoraProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> made (processor.createEditor());
    auto& window = dynamic_cast<Lumora::LumoraEditor&> (*made);
    Lumora::SettingsMenu menu (window, 125, {}, {});
    menu.hovered = Lumora::SettingsMenu::checkUpdates;
    paintInto (state, { &menu });
}
BENCHMARK (paintSettingsMenu)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

// "Save As…" of an edited starter preset at 48 kHz: temporary engine, load, switches, writer
// and printer (the file write is the library's).
void writeEditedPreset48k (benchmark::State& state)
{
    const auto text = Lumora::StarterPresets::all().front().data;
    Lumora::EditedSettings settings;
    settings.strength = 0.3f;
    settings.speed = 0.7f;
    settings.compOn = false;
    settings.fxOn = false;
    size_t bytes = 0;
    for (auto _ : state)
    {
        const auto written = Lumora::writeEditedPreset (text, settings, 48000, 512);
        bytes = written.getNumBytesAsUTF8();
        benchmark::DoNotOptimize (bytes);
    }
    state.SetLabel (std::to_string (bytes) + " bytes");
}
BENCHMARK (writeEditedPreset48k)->Unit (benchmark::kMillisecond);

// The browser with the window's services behind it.
struct BrowserHost : QuietHost
{
    using QuietHost::QuietHost;
    Lumora::AccountService& getAccount() override { return *account; }
    Lumora::DeviceSettings& getSettings() override { return *settings; }
    Lumora::PresetLibrary& getLibrary() override { return *library; }

    juce::SharedResourcePointer<Lumora::AccountService> account;
    juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    juce::SharedResourcePointer<Lumora::PresetLibrary> library;
};

// Cloud rows without covers yet (each draws its placeholder), likes, creators and descriptions.
juce::Array<Lumora::PresetEntry> cloudRows (int n)
{
    juce::Array<Lumora::PresetEntry> out;
    for (int i = 0; i < n; ++i)
    {
        Lumora::PresetEntry e;
        e.origin = Lumora::PresetEntry::fromCloud;
        e.cloud.id = "c" + juce::String (i);
        e.cloud.source = i % 3 == 0 ? "plugin" : "app";
        e.record.id = "cloud/" + e.cloud.id;
        e.record.name = "Community Preset " + juce::String (i);
        e.record.author = "creator" + juce::String (i % 17);
        e.record.description = "A wide vocal preset with doubles and a bright top end, number " + juce::String (i);
        e.likes = (i * 37) % 20000;
        e.liked = i % 5 == 0;
        e.time = 1767225600000LL + (int64_t) i * 3600000;
        out.add (e);
    }
    return out;
}

struct BrowserBench
{
    explicit BrowserBench (int rowsShown)
    {
        browser.setBounds (0, 0, 560, 388);
        browser.rows->entries = cloudRows (rowsShown);
        browser.rows->setSize (browser.viewport.getMaximumVisibleWidth(), Lumora::Browser::rowHeight * rowsShown);
    }

    Lumora::LumoraProcessor processor;
    BrowserHost host { processor };
    Lumora::Browser browser { host };
};

// The whole browser, 560 x 388 as in the window at its default size, over 300 rows scrolled to
// the middle: only the rows in view paint.
void paintBrowser (benchmark::State& state)
{
    BrowserBench b (300);
    b.browser.viewport.setViewPosition (0, 150 * Lumora::Browser::rowHeight);
    paintInto (state, { &b.browser });
}
BENCHMARK (paintBrowser)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

// While a load is pending the 33 ms timer repaints the rows in view.
void paintSpinnerFrame (benchmark::State& state)
{
    BrowserBench b (300);
    b.browser.setPendingLoad (b.browser.rows->entries.getReference (2).record.id);
    paintInto (state, { &b.browser.viewport });
    b.browser.setPendingLoad ({});
}
BENCHMARK (paintSpinnerFrame)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

// My Presets with 500 files: everything a change message costs the browser, without painting;
// with a search text the filter runs over every entry.
void refreshBrowser (benchmark::State& state)
{
    BrowserBench b (0);
    auto& library = *b.host.library;
    juce::Array<Lumora::PresetEntry> files;
    for (int i = 0; i < 500; ++i)
    {
        Lumora::PresetEntry e;
        e.origin = Lumora::PresetEntry::localFile;
        e.file = juce::File ("/tmp/My Presets").getChildFile ("Preset " + juce::String (i) + ".json");
        e.record.id = "file/" + e.file.getFileName();
        e.record.name = "Preset " + juce::String (i);
        e.time = 1767225600000LL + (int64_t) i * 60000;
        files.add (e);
    }
    b.browser.openTab (Lumora::BrowserTab::myPresets);
    library.entries = files;
    if (state.range (0) != 0)
    {
        b.browser.toggleSearch();
        b.browser.search.setText ("preset 4", false);
    }
    for (auto _ : state)
    {
        b.browser.refresh();
        benchmark::DoNotOptimize (b.browser.rows->entries.size());
    }
    state.SetLabel (juce::String (b.browser.rows->entries.size()).toStdString() + " rows");
}
BENCHMARK (refreshBrowser)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);
// The sign-in card's timer repaints the whole overlay every 100 ms while the card is open; while
// waiting for the browser the spinner turns. The window's default size.
void paintSignInCard (benchmark::State& state)
{
    struct AccountHost : QuietHost
    {
        using QuietHost::QuietHost;
        Lumora::AccountService& getAccount() override { return *account; }
        Lumora::DeviceSettings& getSettings() override { return *settings; }
        juce::SharedResourcePointer<Lumora::AccountService> account;
        juce::SharedResourcePointer<Lumora::DeviceSettings> settings;
    };
    Lumora::LumoraProcessor processor;
    AccountHost host { processor };
    const bool waiting = state.range (1) != 0;
    if (waiting)
        host.account->startSignIn();
    {
        Lumora::PanelOverlay card (host, Lumora::Panel::signIn);
        card.setSize (760, 480);
        paintInto (state, { &card });
    }
    host.account->cancelSignIn();
    state.SetLabel (waiting ? "waiting (spinner)" : "idle");
}
BENCHMARK (paintSignInCard)->Args ({ 1, 1 })->Args ({ 2, 1 })->Args ({ 1, 0 })->Unit (benchmark::kMillisecond);

// The same repaint as the window renders it: the overlay is translucent, so everything under it
// is painted again too.
void paintSignInCardInWindow (benchmark::State& state)
{
    Lumora::LumoraProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> made (processor.createEditor());
    auto& window = dynamic_cast<Lumora::LumoraEditor&> (*made);
    window.getAccount().startSignIn();
    window.openPanel (Lumora::Panel::signIn);
    paintInto (state, { &window });
    window.openPanel (Lumora::Panel::none);
    window.getAccount().cancelSignIn();
}
BENCHMARK (paintSignInCardInWindow)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

// What the card's timer repaints: the spinner's square, with the window under it.
void paintSpinnerSquareInWindow (benchmark::State& state)
{
    const float scale = (float) state.range (0);
    Lumora::LumoraProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> made (processor.createEditor());
    auto& window = dynamic_cast<Lumora::LumoraEditor&> (*made);
    window.getAccount().startSignIn();
    window.openPanel (Lumora::Panel::signIn);
    const auto square = window.getPanel()->spinnerArea();
    juce::Image image (juce::Image::ARGB, juce::roundToInt (window.getWidth() * scale), juce::roundToInt (window.getHeight() * scale), true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        g.reduceClipRegion (square);
        window.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelData());
    }
    window.openPanel (Lumora::Panel::none);
    window.getAccount().cancelSignIn();
    state.SetLabel (juce::String (square.getWidth()).toStdString() + " x " + juce::String (square.getHeight()).toStdString());
}
BENCHMARK (paintSpinnerSquareInWindow)->Arg (1)->Arg (2)->Unit (benchmark::kMicrosecond);

// The footer at the default width: the four hints, or a message with its link beside "125%" and FINE.
void paintFooter (benchmark::State& state)
{
    Lumora::Footer footer;
    footer.setSize (760, 22);
    if (state.range (1) != 0)
    {
        footer.message = { "m1", "Presets from the community, ready to browse, like and download in one place", "Learn more",
                           "https://tesmar.example/" };
        footer.sizeLabel = "125%";
        footer.fine = true;
    }
    paintInto (state, { &footer });
    state.SetLabel (state.range (1) != 0 ? "message, 125%, FINE" : "hints");
}
BENCHMARK (paintFooter)->Args ({ 1, 0 })->Args ({ 1, 1 })->Args ({ 2, 1 })->Unit (benchmark::kMicrosecond);
} // namespace

// The browser's toast strip showing a warning with two buttons (the load action's "needs a newer
// version" toast), as the window shows it at its default size.
void paintToastStrip (benchmark::State& state)
{
    const float scale = (float) state.range (0);
    Lumora::LumoraProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> made (processor.createEditor());
    auto& window = dynamic_cast<Lumora::LumoraEditor&> (*made);
    Lumora::Toast toast;
    toast.title = "Future Choir needs a newer version of Lumora";
    toast.message = "It was saved with engine 17, and this copy of Lumora runs 16. Update Lumora to load it. Hard Tune is still loaded.";
    toast.actionLabel = "Update Lumora";
    toast.action = [] {};
    toast.action2Label = "Not Now";
    window.showToast (toast);
    auto& strip = *window.getBrowser().toast;
    juce::Image image (juce::Image::ARGB, juce::roundToInt (strip.getWidth() * scale), juce::roundToInt (strip.getHeight() * scale),
                       true);
    for (auto _ : state)
    {
        juce::Graphics g (image);
        g.addTransform (juce::AffineTransform::scale (scale));
        strip.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelData());
    }
    state.SetLabel (juce::String (image.getWidth()).toStdString() + " x " + juce::String (image.getHeight()).toStdString());
}
BENCHMARK (paintToastStrip)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);

// A click on a factory row, on the message thread: the chain resolved, the text checked against
// the engine, the record handed to the processor (whose loader thread prepares it meanwhile).
void loadFactoryEntry (benchmark::State& state)
{
    Lumora::LumoraProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    std::unique_ptr<juce::AudioProcessorEditor> made (processor.createEditor());
    auto& window = dynamic_cast<Lumora::LumoraEditor&> (*made);
    const auto& presets = Lumora::FactoryCatalog::packPresets();
    if (presets.size() < 2)
    {
        state.SkipWithError ("no factory presets");
        return;
    }
    size_t i = 0;
    for (auto _ : state)
    {
        Lumora::PresetEntry entry;
        entry.record = presets[i++ % presets.size()];
        window.loadEntry (entry);
        // The loader's answers are posted to the message thread; they are not part of the click.
        state.PauseTiming();
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        state.ResumeTiming();
    }
    state.SetLabel (juce::String ((int) presets.size()).toStdString() + " factory presets in turn");
    made.reset();
    processor.releaseResources();
}
BENCHMARK (loadFactoryEntry)->Unit (benchmark::kMillisecond);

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
