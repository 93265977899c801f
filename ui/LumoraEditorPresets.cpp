// The window's preset actions that change what is loaded or what lies in My Presets: loading an
// entry from any source, and Move to Trash with Undo. Message thread only.
#include <memory>
#include <optional>

#include <sys/stat.h>

#include "Analytics.h"
#include "FactoryCatalog.h"
#include "LumoraEditor.h"
#include "Platform.h"
#include "PluginProcessor.h"
#include "Trash.h"

namespace Lumora
{
namespace
{
    const juce::String stillLoaded (" is still loaded.");

    // The whole text of a regular file of at most `limit` bytes; nothing for anything else (a
    // folder, a pipe that would block the message thread, a file that cannot be opened, a bigger
    // one). A file that grows while it is read is cut at limit + 1 and so refused too.
    std::optional<juce::String> readPresetFile (const juce::File& file, int64_t limit)
    {
        struct stat info {};
        if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0
            || ! S_ISREG (info.st_mode) || info.st_size > limit)
            return std::nullopt;
        juce::FileInputStream in (file);
        if (! in.openedOk())
            return std::nullopt;
        juce::MemoryBlock bytes;
        in.readIntoMemoryBlock (bytes, static_cast<ssize_t> (limit + 1));
        if (in.getStatus().failed() || static_cast<int64_t> (bytes.getSize()) > limit)
            return std::nullopt;
        return juce::String::createStringFromData (bytes.getData(), static_cast<int> (bytes.getSize()));
    }

    bool isPlainFile (const juce::File& file)
    {
        return file.getFullPathName().isNotEmpty() && file.existsAsFile();
    }

    // Nothing at the path any more, not even a broken link.
    bool isGone (const juce::File& file)
    {
        struct stat info {};
        return file.getFullPathName().isEmpty() || ::lstat (file.getFullPathName().toRawUTF8(), &info) != 0;
    }

    // A My Presets file that was deleted or moved outside Lumora.
    Toast goneToast (const juce::String& name, const juce::File& file)
    {
        Toast gone;
        gone.title = name + " is no longer in My Presets";
        gone.message = (file.getFileName().isNotEmpty() ? file.getFileName() : name) + " was moved or deleted outside Lumora.";
        return gone;
    }
} // namespace

//==================================================================================================
void LumoraEditor::loadEntry (const PresetEntry& entry)
{
    const auto current = processor.getCurrentPreset().name;
    const int generation = ++loadGeneration;

    if (entry.origin == PresetEntry::fromCloud && entry.record.data.isEmpty() && entry.cloud.id.isNotEmpty())
    {
        pendingGeneration = generation;
        browser->setPendingLoad (entry.record.id);
        library->cloud->fetchData (entry.cloud, [editor = juce::Component::SafePointer<LumoraEditor> (this), entry, current,
                                                 generation] (const PresetCloud::DataResult& result) {
            if (editor != nullptr)
                editor->downloadAnswered (entry, current, generation, result);
        });
        return;
    }

    // Whatever download was still on its way is superseded: its row stops spinning now.
    if (pendingGeneration != 0)
    {
        pendingGeneration = 0;
        browser->setPendingLoad ({});
    }

    auto record = entry.record;
    // A My Presets row whose file went away is not a damaged preset: the list catches up.
    if (record.data.isEmpty() && entry.origin == PresetEntry::localFile && record.id.startsWith ("file/") && isGone (entry.file))
    {
        library->rescanLocalFiles();
        auto gone = goneToast (record.name, entry.file);
        gone.message << " " << current << stillLoaded;
        showToast (gone);
        return;
    }
    if (record.data.isEmpty())
    {
        const auto text = readPresetFile (entry.file, maxPresetFileBytes);
        if (! text.has_value() || text->isEmpty())
        {
            browser->markLoadError (record.id, PresetCheck::Status::invalid);
            Toast toast;
            toast.title = "Couldn't load " + record.name;
            // An entry without a file (an empty cloud entry) is named by its own name.
            const auto what = entry.file.getFileName().isNotEmpty() ? entry.file.getFileName() : record.name;
            toast.message = what + " can't be read. " + current + stillLoaded;
            showToast (toast);
            return;
        }
        record.data = *text;
    }

    record.data = FactoryCatalog::resolveChain (record.data);
    PresetCheck check;
    if (record.data.isNotEmpty())
        check = checkPreset (record.data);
    else
        check.status = PresetCheck::Status::invalid;

    if (check.isOk())
    {
        browser->clearLoadError (record.id);
        processor.prepareLoad (record, LumoraProcessor::LoadMode::applyDefaults);
        browser->hideToast();
        return;
    }
    browser->markLoadError (record.id, check.status);
    showLoadFailure (entry, current, check);
}

void LumoraEditor::showLoadFailure (const PresetEntry& entry, const juce::String& current, PresetCheck check)
{
    const auto& name = entry.record.name;
    Toast toast;
    if (check.status == PresetCheck::Status::newerEngine)
    {
        toast.title = name + " needs a newer version of Lumora";
        toast.message = "It was saved with engine " + juce::String (check.engineVersion) + ", and this copy of Lumora runs "
                        + juce::String (supportedEngineVersion) + ". Update Lumora to load it. " + current + stillLoaded;
        toast.actionLabel = "Update Lumora";
        toast.action = updateAction();
        toast.action2Label = "Not Now";
    }
    else
    {
        const bool file = isPlainFile (entry.file);
        toast.title = "Couldn't load " + name;
        toast.message = (file ? entry.file.getFileName() : name)
                        + " is damaged or incomplete. Ask the person who sent it for a new copy. " + current + stillLoaded;
        if (file)
        {
            toast.actionLabel = "Show in Folder";
            toast.action = [f = entry.file] { Platform::revealInFileManager (f); };
        }
    }
    showToast (toast);
}

std::function<void()> LumoraEditor::updateAction()
{
    return [editor = juce::Component::SafePointer<LumoraEditor> (this)] {
        if (editor == nullptr)
            return;
        juce::String address;
        {
            const juce::ScopedLock sl (editor->updates->getLock());
            if (const auto update = editor->updates->getUpdate(); update.has_value())
                address = update->url;
        }
        editor->openUrl (address.isNotEmpty() ? address : UpdateCheck::website());
    };
}

void LumoraEditor::downloadAnswered (const PresetEntry& entry, const juce::String& current, int generation,
                                     const PresetCloud::DataResult& result)
{
    // Only the download that shows the spinner ends it; an older answer leaves a newer row's mark
    // alone, and loads nothing over the user's later choice.
    if (generation == pendingGeneration)
    {
        pendingGeneration = 0;
        browser->setPendingLoad ({});
    }
    if (generation != loadGeneration)
        return;

    const auto& name = entry.record.name;
    Toast toast;
    switch (result.code)
    {
        case PresetCloud::DataResult::ok:
            if (result.data.isNotEmpty())
            {
                auto loaded = entry;
                loaded.record.data = result.data;
                loadEntry (loaded);
                return;
            }
            // An empty text would only start the same download again.
            [[fallthrough]];
        case PresetCloud::DataResult::unusable:
            toast.title = name + " needs a newer version of Lumora";
            toast.message = "It's built on a Tesmar effect this copy of Lumora doesn't have. " + current + stillLoaded;
            toast.actionLabel = "Update Lumora";
            toast.action = updateAction();
            toast.action2Label = "Not Now";
            break;
        case PresetCloud::DataResult::offline:
            toast.title = "Couldn't download " + name;
            toast.message = "Check your connection and try again. " + current + stillLoaded;
            break;
        case PresetCloud::DataResult::notFound:
            toast.title = name + " isn't available any more";
            toast.message = "Its creator unpublished it. " + current + stillLoaded;
            break;
        case PresetCloud::DataResult::signInNeeded:
            offerSignIn ("download");
            return;
        default:
            toast.title = "Couldn't load " + name;
            toast.message = (result.message.isNotEmpty() ? result.message : juce::String ("Tesmar didn't send it.")) + " "
                            + current + stillLoaded;
            break;
    }
    showToast (toast);
}

//==================================================================================================
void LumoraEditor::moveToTrash (const PresetEntry& entry)
{
    const auto& name = entry.record.name;
    const auto file = entry.file;
    const bool loaded = entry.record.id.isNotEmpty() && entry.record.id == processor.getCurrentPreset().id;
    const auto fileName = file.getFileName().isNotEmpty() ? file.getFileName() : name;

    Toast failure;
    failure.title = "Couldn't delete " + name;
    const juce::String askFileManager = ". Delete it in your file manager instead.";

    // Gone already (deleted or moved outside Lumora): the list catches up and says so; nothing
    // was removed, so there is nothing to undo.
    struct stat info {};
    if (file.getFullPathName().isEmpty() || ::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
    {
        library->rescanLocalFiles();
        showToast (goneToast (name, file));
        return;
    }
    if (S_ISDIR (info.st_mode))
    {
        failure.message = "Lumora couldn't delete " + fileName + ", a folder" + askFileManager;
        showToast (failure);
        return;
    }

    // The bytes are kept first: a file that cannot be read whole is left where it is, since
    // nothing could bring it back. A file too large to keep in memory can still go to the Trash,
    // which keeps it; it is not deleted.
    auto kept = std::make_shared<TrashedFile> (TrashedFile::capture (file));
    const bool redirected = juce::SystemStats::getEnvironmentVariable ("LUMORA_SETTINGS_DIR", {}).isNotEmpty();
    const auto tooLargeText = "over " + juce::String (TrashedFile::maxKeptBytes / (1024 * 1024)) + " MB";
    if (! kept->complete && ! (kept->tooLarge && ! redirected))
    {
        failure.message = kept->tooLarge ? "Lumora can't keep a copy of " + fileName + " (" + tooLargeText
                                               + ") to undo with, so it left the file where it is" + askFileManager
                                         : "Lumora couldn't read " + fileName + ", so it left the file where it is" + askFileManager;
        showToast (failure);
        return;
    }

    // A redirected settings folder (tests, tools) has no desktop Trash: the file is deleted.
    bool trashed = false;
    if (! redirected)
    {
        const auto moved = Lumora::moveToTrash (file);
        trashed = moved.trashed;
        kept->noteTrashed (moved);
    }
    if (! trashed && (kept->tooLarge || ! file.deleteFile()))
    {
        failure.message = "Lumora couldn't " + juce::String (kept->tooLarge ? "move " : "delete ") + fileName
                          + (kept->tooLarge ? " to the Trash" : "") + askFileManager;
        showToast (failure);
        return;
    }

    library->rescanLocalFiles();
    track ("preset_trash", {});

    const bool undoable = ! kept->bytes.isEmpty();
    Toast done;
    done.kind = 1;
    if (trashed)
    {
        done.title = "Moved " + name + " to the Trash";
        done.message = undoable         ? "Restore it from the Trash, or click Undo."
                       : kept->tooLarge ? "It's too large to undo here (" + tooLargeText + "): restore it from the Trash."
                                        : "Restore it from the Trash.";
    }
    else
    {
        done.title = "Deleted " + name;
        done.message = undoable ? "Click Undo to restore it." : "It was empty, so there is nothing to restore.";
    }
    if (loaded)
        done.message << " It stays loaded on this track.";
    if (undoable)
    {
        done.actionLabel = "Undo";
        done.action = [editor = juce::Component::SafePointer<LumoraEditor> (this), kept, name, fileName, trashed] {
            // Never over a file that took the name meanwhile.
            const auto result = restoreTrashed (*kept);
            if (editor == nullptr)
                return;
            if (result == RestoreResult::restored)
            {
                editor->library->rescanLocalFiles();
                return;
            }
            Toast why;
            why.title = "Couldn't restore " + name;
            why.message = result == RestoreResult::pathTaken ? "My Presets has a file named " + fileName + " again, so Undo left it alone."
                                                             : "Lumora couldn't write " + fileName + " back to My Presets.";
            if (trashed)
                why.message << " The trashed copy is still in the Trash.";
            // The toast's own click closes it after this action: the answer comes after that.
            juce::MessageManager::callAsync ([editor, why] {
                if (editor != nullptr)
                    editor->showToast (why);
            });
        };
    }
    showToast (done);
}
} // namespace Lumora
