/*
 * Turns a preset record and the parameter values into one line of JSON for the host's project, and
 * turns such a text back into a record. write nests the preset's JSON as a value; read checks the
 * "lumora_state" mark first, then copies each field with a tolerant conversion. Before returning a
 * preset, read passes it through sanitise, which drops file paths, ids and links that fail its
 * tests. Fields that are missing or of the wrong type become empty instead of failing the whole
 * read.
 */
#include "PresetState.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "DeviceSettings.h"
#include "JsonGuard.h"

namespace Lumora
{
juce::File myPresetsFolder()
{
    return DeviceSettings::getMyPresetsFolder();
}

namespace PresetState
{
    namespace
    {
        // In the order of PresetRecord::Source.
        constexpr std::array<const char*, 5> sourceNames { "starter", "factory", "community", "mine", "file" };

        // A member as text: strings as they are, numbers and booleans as their text, anything else
        // (objects, arrays, null) empty.
        juce::String textOf (const juce::var& v)
        {
            if (v.isString())
                return v.toString();
            if (v.isInt() || v.isInt64() || v.isDouble() || v.isBool())
                return v.toString();
            return {};
        }

        bool isRegularReadableFile (const juce::File& f)
        {
            // The error_code overload reports a missing or unreachable path as an error instead of
            // throwing. A folder is not a regular file and gives false.
            std::error_code error;
            const std::filesystem::path path (f.getFullPathName().toStdString());
            return std::filesystem::is_regular_file (path, error) && ! error && f.hasReadAccess();
        }
    } // namespace

    juce::String sourceName (int source)
    {
        // Guards the array index: -1 or 5 is written as "starter".
        if (source < 0 || source >= static_cast<int> (sourceNames.size()))
            return sourceNames[0];
        return sourceNames[static_cast<size_t> (source)];
    }

    int sourceFromName (const juce::String& name)
    {
        for (size_t i = 0; i < sourceNames.size(); ++i)
            if (name == sourceNames[i]) // exact: "Factory" is no factory
                return static_cast<int> (i);
        return PresetRecord::starter;
    }

    juce::String write (const PresetRecord& record, const juce::var& params)
    {
        // The raw pointers here are reference-counted objects: wrapping them in a juce::var below
        // takes ownership, so nothing is deleted by hand.
        auto* preset = new juce::DynamicObject();
        preset->setProperty ("id", record.id);
        preset->setProperty ("name", record.name);
        preset->setProperty ("author", record.author);
        preset->setProperty ("description", record.description);
        // Saved by name, which read turns back into a number through sourceFromName.
        preset->setProperty ("source", sourceName (record.source));
        preset->setProperty ("content_version", record.content_version);
        preset->setProperty ("file_path", record.file_path);
        preset->setProperty ("share_url", record.share_url);
        preset->setProperty ("author_url", record.author_url);
        preset->setProperty ("artwork_url", record.artwork_url);
        juce::var data = parseJsonGuarded (record.data);
        // Void with a text that is not empty means the text could not be parsed, so it is stored
        // as a plain string. An empty text has nothing to preserve and stays as parsed.
        if (data.isVoid() && record.data.isNotEmpty())
            data = record.data;
        preset->setProperty ("data", data);

        auto* root = new juce::DynamicObject();
        root->setProperty ("lumora_state", 1);
        root->setProperty ("preset", juce::var (preset));
        root->setProperty ("params", params);
        // The second argument asks JUCE for output on a single line.
        return juce::JSON::toString (juce::var (root), true);
    }

    std::optional<Restored> read (const juce::String& text)
    {
        const juce::var root = parseJsonGuarded (text);
        // Null for an array or a bare value as well as for a failed parse, so each of these ends
        // the read. The references taken below point into root, which lives until the function
        // returns.
        const auto* object = root.getDynamicObject();
        if (object == nullptr)
            return std::nullopt;
        const juce::var& mark = object->getProperty ("lumora_state");
        // A number, a numeric text or true whose integer part is above 0 (0.5 is refused). Compared
        // as a double: a huge value must not overflow an integer conversion.
        if (! (mark.isInt() || mark.isInt64() || mark.isDouble() || mark.isBool() || mark.isString())
            || ! (static_cast<double> (mark) >= 1.0))
            return std::nullopt;

        Restored state;
        // A state without a preset object is still accepted: the record keeps its defaults and the
        // parameters are read all the same.
        if (const auto* preset = object->getProperty ("preset").getDynamicObject())
        {
            auto& r = state.record;
            r.id = textOf (preset->getProperty ("id"));
            r.name = textOf (preset->getProperty ("name"));
            r.author = textOf (preset->getProperty ("author"));
            r.description = textOf (preset->getProperty ("description"));
            const juce::var& source = preset->getProperty ("source");
            // Only a name counts. A numeric source such as 2 becomes starter and is not taken as
            // an index.
            r.source = source.isString() ? sourceFromName (source.toString()) : PresetRecord::starter;
            r.content_version = textOf (preset->getProperty ("content_version"));
            r.file_path = textOf (preset->getProperty ("file_path"));
            r.share_url = textOf (preset->getProperty ("share_url"));
            r.author_url = textOf (preset->getProperty ("author_url"));
            r.artwork_url = textOf (preset->getProperty ("artwork_url"));
            const juce::var& data = preset->getProperty ("data");
            // Undoes both forms write can produce: a string is taken as it is, and a nested value
            // is turned back into text. Spacing may therefore differ from the text first saved,
            // but not the values.
            if (data.isString())
                r.data = data.toString();
            else if (data.isObject() || data.isArray())
                r.data = juce::JSON::toString (data, true);
            else
                r.data = textOf (data);
            // Must come after the id, path and links are filled in, because it compares the id
            // with the path.
            sanitise (r, myPresetsFolder());
        }

        const juce::var& params = object->getProperty ("params");
        // Anything but an object, such as an array, leaves hasParams false.
        if (params.getDynamicObject() != nullptr)
        {
            state.params = params;
            state.hasParams = true;
        }
        return state;
    }

    bool isHttpsLink (const juce::String& link)
    {
        if (! link.startsWithIgnoreCase ("https://"))
            return false;
        const auto rest = link.substring (8);
        if (rest.isEmpty() || rest.startsWithChar ('/') || rest.startsWithChar ('?') || rest.startsWithChar ('#'))
            return false;
        for (auto p = link.getCharPointer(); ! p.isEmpty(); ++p)
            if (*p <= 0x20 || *p == 0x7f)
                return false;
        return true;
    }

    void sanitise (PresetRecord& record, const juce::File& myPresets)
    {
        // Both flags are taken before anything is changed, because the id may be cleared further
        // down.
        const bool fileId = record.id.startsWith ("file/");
        const bool openedId = record.id.startsWith ("opened/");
        bool keep = false;
        // JUCE treats a leading "~" as absolute and would expand it to a home folder, so it is
        // refused separately. Relative paths never reach the File constructor.
        if (juce::File::isAbsolutePath (record.file_path) && ! record.file_path.startsWithChar ('~'))
        {
            const juce::File file (record.file_path);
            keep = isRegularReadableFile (file) && file.getFileExtension().equalsIgnoreCase (".json");
            // The library names a file inside My Presets "file/" + its name and compares the
            // folder without regard to case; anything else claiming that id is not ours to touch.
            if (keep && fileId)
                keep = file.getParentDirectory().getFullPathName().equalsIgnoreCase (myPresets.getFullPathName())
                       && record.id.fromFirstOccurrenceOf ("file/", false, false) == file.getFileName();
            // Here the id carries the whole path: "opened//tmp/a.json" goes only with the file
            // /tmp/a.json.
            if (keep && openedId)
                keep = record.id.fromFirstOccurrenceOf ("opened/", false, false) == file.getFullPathName();
            if (keep)
                record.file_path = file.getFullPathName();
        }
        // Clears the id only when it names a file; a "factory/" record loses its path but keeps
        // its id.
        if (! keep)
        {
            record.file_path = {};
            if (fileId || openedId)
                record.id = {};
        }

        // Pointers, so that the record's own fields are changed. Each link is judged alone, and
        // one bad link leaves the others in place.
        for (auto* link : { &record.share_url, &record.author_url, &record.artwork_url })
            if (! isHttpsLink (*link))
                *link = {};
    }
} // namespace PresetState
} // namespace Lumora
