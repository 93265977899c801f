#include "PresetLibrary.h"

#include <algorithm>
#include <cerrno>

#include <glib.h>

#include "CloudEnvironment.h"
#include "FileWrite.h"
#include "JsonNumbers.h"
#include "Platform.h"
#include "TextCoding.h"

namespace Lumora
{
namespace
{
    // A file name's bytes, the ".json" included.
    constexpr size_t maxFileNameBytes = 255;

    // Composed (NFC), so that a name typed or pasted in either form names one file.
    juce::String composed (const juce::String& text)
    {
        gchar* nfc = g_utf8_normalize (text.toRawUTF8(), -1, G_NORMALIZE_NFC);
        if (nfc == nullptr)
            return text;
        const auto result = juce::String::fromUTF8 (nfc);
        g_free (nfc);
        return result;
    }

    // Whether the folder's file system ignores case in names (macOS's does by default, Linux's
    // do not): a listed file's name with every letter's case swapped reaches that same file only
    // where it does. Every listed name has letters (its ".json").
    bool namesIgnoreCase (const juce::Array<juce::File>& listed)
    {
        for (const auto& f : listed)
        {
            const auto id = f.getFileIdentifier();
            if (id == 0)
                continue; // gone meanwhile
            const auto name = f.getFileName();
            juce::String swapped;
            for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
            {
                const auto c = *p;
                swapped += juce::CharacterFunctions::isUpperCase (c) ? juce::CharacterFunctions::toLowerCase (c)
                                                                     : juce::CharacterFunctions::toUpperCase (c);
            }
            return f.getSiblingFile (swapped).getFileIdentifier() == id;
        }
        return false;
    }
} // namespace

juce::String tabName (BrowserTab tab)
{
    switch (tab)
    {
        case BrowserTab::factory:
            return "Factory";
        case BrowserTab::myPresets:
            return "My Presets";
        case BrowserTab::favorited:
            return "Favorited";
        case BrowserTab::featured:
            return "Featured";
        case BrowserTab::newest:
            return "New";
    }
    return {};
}

PresetLibrary::PresetLibrary()
{
    // Copies and restores killed midway leave hidden temporaries of up to a preset's size.
    FileWrite::removeStaleTemporaries (DeviceSettings::getMyPresetsFolder());
    rescanLocalFiles();
    cloud->addChangeListener (this);
}

PresetLibrary::~PresetLibrary()
{
    cloud->removeChangeListener (this);
    masterReference.clear();
}

void PresetLibrary::changeListenerCallback (juce::ChangeBroadcaster*) { sendChangeMessage(); }

juce::Array<juce::File> PresetLibrary::listPresetFiles (const juce::File& folder)
{
    juce::Array<juce::File> files;
    if (! folder.isDirectory())
        return files;
    // The pattern in any case: JUCE's own wildcard follows the file system's case rule.
    for (const auto& item : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        const auto& f = item.getFile();
        if (f.getFileExtension().equalsIgnoreCase (".json"))
            files.add (f);
    }
    // A fixed order for files of equal time, whatever order the folder lists them in.
    std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b)
               { return a.getFileName() < b.getFileName(); });
    return files;
}

void PresetLibrary::rescanLocalFiles()
{
    entries.clearQuick();
    entries.minimiseStorageOverheads();
    for (const auto& f : listPresetFiles (DeviceSettings::getMyPresetsFolder()))
        entries.add (entryForFile (f));
    std::stable_sort (entries.begin(), entries.end(), [] (const PresetEntry& a, const PresetEntry& b) { return a.time > b.time; });
    sendChangeMessage();
}

PresetEntry PresetLibrary::entryForFile (const juce::File& file)
{
    PresetEntry e;
    // juce::File compares paths by the file system's rule: exact on Linux, so a folder that
    // differs in case is another folder.
    const bool inMyPresets = file != juce::File() && file.getParentDirectory() == DeviceSettings::getMyPresetsFolder();
    e.record.id = inMyPresets ? "file/" + file.getFileName() : "opened/" + file.getFullPathName();
    e.record.name = file.getFileNameWithoutExtension();
    e.record.source = PresetRecord::file;
    e.record.file_path = file.getFullPathName();
    e.origin = PresetEntry::localFile;
    e.file = file;
    e.time = Platform::fileTimeMs (file);
    return e;
}

PresetEntry PresetLibrary::entryForCloud (const CloudPreset& preset) const
{
    const auto userId = account->getUserId();
    PresetEntry e;
    e.record.id = "cloud/" + preset.id;
    e.record.name = preset.name;
    e.record.author = preset.username;
    e.record.description = preset.description;
    e.record.source = preset.isByUser (userId) ? PresetRecord::mine : PresetRecord::community;
    e.record.content_version = preset.updatedAt;
    e.record.author_url = CloudEnvironment::get().cloudUrl + "/applinks/creator?id=" + juce::String (preset.userId);
    e.record.artwork_url = preset.imageUrl;
    // No share address: a cloud preset carries none.
    e.cloud = preset;
    e.origin = PresetEntry::fromCloud;
    e.likes = preset.likes;
    e.liked = cloud->isLiked (preset.id);
    e.time = preset.createdAt;
    return e;
}

void PresetLibrary::fetch (BrowserTab tab, const juce::String& query)
{
    cloud->fetch (CloudList::favorited, {});
    if (! isCloudTab (tab))
        return;
    if (query.trim().isNotEmpty())
        cloud->fetch (CloudList::search, query);
    else
        cloud->fetch (cloudListOf (tab), query);
}

int PresetLibrary::getStatus (BrowserTab tab, const juce::String& query) const
{
    if (! isCloudTab (tab))
        return PresetCloud::loaded;
    const auto trimmed = query.trim();
    if (trimmed.isNotEmpty())
    {
        const auto search = cloud->get (CloudList::search);
        return search.query != trimmed ? PresetCloud::loading : search.status;
    }
    return cloud->get (cloudListOf (tab)).status;
}

bool PresetLibrary::showsOnlyBrevantPresets() const { return settings->getBool (SettingsKeys::brevantPresetsOnly, true); }

juce::String PresetLibrary::legalName (const juce::String& name)
{
    static const juce::String refused ("\"#@,;:<>*^|?\\/");
    const auto text = composed (trimBlanks (name));
    juce::MemoryOutputStream kept;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // No control characters (line breaks, tabs), no invisible format characters (zero-width
        // ones, and the direction overrides that would show "evil\u202Enosj.exe" reversed), no
        // noncharacters, and none of the characters that file systems or the framework refuse
        // in a file name.
        if (! isControlCharacter (c) && ! isNoncharacter (c) && g_unichar_type (static_cast<gunichar> (c)) != G_UNICODE_FORMAT
            && ! refused.containsChar (c))
            kept.appendUTF8Char (c);
    }
    // No hidden file, and nothing that names a folder: a name of only dots is no name. Dropped
    // characters may have left blanks at either end.
    const auto left = kept.toUTF8();
    auto start = left.getCharPointer();
    while (! start.isEmpty() && (*start == '.' || isUnicodeBlank (*start)))
        ++start;
    const auto legal = trimBlanks (juce::String (start));
    // Whole characters within the file system's 255 bytes, ".json" included.
    return trimBlanks (firstBytesOf (legal, maxFileNameBytes - 5));
}

juce::File PresetLibrary::freeFileFor (const juce::String& name)
{
    auto stem = legalName (name);
    const auto folder = DeviceSettings::getMyPresetsFolder();
    while (stem.isNotEmpty())
    {
        const auto f = folder.getNonexistentChildFile (stem, ".json", false);
        const auto bytes = f.getFileName().getNumBytesAsUTF8();
        if (bytes <= maxFileNameBytes)
            return f;
        stem = trimBlanks (firstBytesOf (stem, stem.getNumBytesAsUTF8() - (bytes - maxFileNameBytes)));
    }
    return {};
}

juce::Array<juce::File> PresetLibrary::filesNamed (const juce::String& name)
{
    juce::Array<juce::File> named;
    const auto key = legalName (name);
    if (key.isEmpty())
        return named;
    const auto listed = listPresetFiles (DeviceSettings::getMyPresetsFolder());
    const bool ignoreCase = namesIgnoreCase (listed);
    for (const auto& f : listed)
    {
        // Either Unicode form of a name on disk is the same name.
        const auto stem = composed (f.getFileNameWithoutExtension());
        if (ignoreCase ? stem.equalsIgnoreCase (key) : stem == key)
            named.add (f);
    }
    return named;
}

juce::File PresetLibrary::fileNamed (const juce::String& name)
{
    return filesNamed (name).getFirst();
}

PresetEntry PresetLibrary::saveCopy (const juce::String& presetJson, const juce::String& name, const juce::File& replaceable,
                                     juce::String* refusal)
{
    const auto trimmed = name.trim();
    const auto legal = legalName (trimmed);
    if (legal.isEmpty())
        return {};

    // A copy never overwrites another preset file, only the one it is meant to replace. Names
    // compare by the folder's own case rule, as in fileNamed: on Linux "lead.json" and
    // "Lead.json" are two presets.
    const auto named = filesNamed (trimmed);
    const bool replacing = named.contains (replaceable);
    if (! named.isEmpty() && ! replacing)
        return {};

    const auto folder = DeviceSettings::getMyPresetsFolder();
    if (! folder.isDirectory() && folder.createDirectory().failed())
        return {};
    if (! folder.isDirectory())
        return {};

    // Numbers are copied as the text has them; JSON that cannot be laid out that way is not
    // saved rather than saved changed.
    const auto copy = JsonNumbers::relayout (presetJson, [&trimmed] (juce::var& parsed) {
        if (auto* object = parsed.getDynamicObject())
            object->setProperty ("name", trimmed); // in place when present, else at the end
    });
    // Only a preset is copied: anything but a JSON object (a portal's page, an array, broken
    // text) would sit in My Presets as a file that never loads.
    const bool isObject = *presetJson.getCharPointer().findEndOfWhitespace() == '{';
    if (copy.kind != JsonNumbers::Relayout::done || ! isObject)
    {
        if (refusal != nullptr)
            *refusal = copy.kind == JsonNumbers::Relayout::refused
                           ? juce::String ("Its JSON can't be copied as written: it nests too deeply or holds a number JSON doesn't allow.")
                           : juce::String ("It isn't a preset: the text isn't a JSON object.");
        return {};
    }
    // The layout ends its lines with CR LF already, and its strings hold no line break of their
    // own: the text is written as it is.
    const auto& text = copy.text;

    const auto target = replacing ? replaceable : folder.getChildFile (legal + ".json");
    // A new file is created only where nothing is: another process may have saved meanwhile.
    const auto mode = replacing ? FileWrite::Mode::replace : FileWrite::Mode::createOnly;
    if (FileWrite::writeAtomically (target, text.toRawUTF8(), text.getNumBytesAsUTF8(), mode) != 0)
        return {};

    rescanLocalFiles();
    return entryForFile (target);
}

juce::NamedValueSet analyticsProperties (const PresetEntry& entry)
{
    juce::NamedValueSet properties;
    const int source = entry.record.source;
    if (source == PresetRecord::starter || source == PresetRecord::factory || source == PresetRecord::community)
    {
        properties.set ("preset_name", entry.record.name);
        properties.set ("preset_id", source == PresetRecord::community ? entry.cloud.id : entry.record.id);
    }
    return properties;
}
} // namespace Lumora
