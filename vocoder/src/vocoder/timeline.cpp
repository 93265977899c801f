/*
 * Walks a cJSON timeline tree from pipe to pipe and, inside each, over its clips or file records,
 * either to edit them in place or to read from them. The lookup helpers give null for anything
 * that is not an object, so nested lookups and chain walks need no type checks of their own. The
 * two walkers take a callback and cannot be stopped early, which is why readers keep a flag
 * outside it. Edits belong to the document, while the extracted info is a separate tree.
 */
#include "vocoder/timeline.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const cJSON* member(const cJSON* object, const char* name)
{
    return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
}

// The non-const overload lets the same walkers hand out editable nodes for an editable document
// and const ones otherwise.
cJSON* member(cJSON* object, const char* name) { return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr; }

bool listed(const cJSON* ids, const char* id)
{
    // A null id matches nothing, so clips and records without a string id are passed over.
    if (!id || !cJSON_IsArray(ids))
        return false;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, ids)
    {
        if (cJSON_IsString(e) && e->valuestring && std::strcmp(e->valuestring, id) == 0)
            return true;
    }
    return false;
}

const char* string_member(const cJSON* object, const char* name)
{
    const cJSON* m = member(object, name);
    return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// Calls fn(pipe) for every pipe of the chain.
template <class Document, class F>
void for_each_pipe(Document* document, F&& fn)
{
    // A JSON null is still a node, so a chain ending in "next": null calls fn once with it;
    // callbacks must reach its members through the checked lookups.
    for (auto* pipe = member(document, "head_pipe"); pipe; pipe = member(pipe, "next"))
        fn(pipe);
}

template <class Pipe, class F>
void for_each_clip(Pipe* pipe, F&& fn)
{
    for (auto* clip = member(member(pipe, "source_track"), "source_clips"); clip; clip = member(clip, "next"))
        fn(clip);
}

void add_to_number(cJSON* object, const char* name, double delta)
{
    cJSON* m = member(object, name);
    // An absent or non-numeric member is neither created nor converted.
    if (cJSON_IsNumber(m))
        cJSON_SetNumberValue(m, m->valuedouble + delta);
}

}  // namespace

void update_file_offsets(cJSON* document, const cJSON* ids, float shift_sec)
{
    if (!std::isfinite(shift_sec))
        return;
    const double shift = shift_sec;
    for_each_pipe(document, [&](cJSON* pipe) {
        for_each_clip(pipe, [&](cJSON* clip) {
            if (!listed(ids, string_member(clip, "file_id")))
                return;
            // With a shift of -1.5, a clip at 2 to 5 seconds moves to 3.5 to 6.5 and its file
            // offset stays.
            if (shift >= 0.0) {
                add_to_number(clip, "file_offset_sec", shift);
            } else {
                add_to_number(clip, "timeline_pos_sec", -shift);
                add_to_number(clip, "timeline_end_sec", -shift);
            }
        });
    });
}

float extract_timeline_pos_for_file(const cJSON* document, const char* file_id)
{
    float result = std::nanf("");
    bool found = false;
    if (!file_id)
        return result;
    for_each_pipe(document, [&](const cJSON* pipe) {
        for_each_clip(pipe, [&](const cJSON* clip) {
            const char* id = string_member(clip, "file_id");
            // Once a clip has matched, later ones are ignored, even when the first had no numeric
            // position and the result stays NaN.
            if (found || !id || std::strcmp(id, file_id) != 0)
                return;
            found = true;
            const cJSON* pos = member(clip, "timeline_pos_sec");
            if (cJSON_IsNumber(pos))
                result = static_cast<float>(pos->valuedouble);
        });
    });
    return result;
}

cJSON* extract_file_info(const cJSON* document)
{
    cJSON* info = cJSON_CreateObject();
    if (!info)
        return nullptr;
    const char* backing = string_member(member(document, "backing_track_metadata"), "backing_track_filename");
    if (backing && !cJSON_AddStringToObject(info, "backing_track_filename", backing)) {
        cJSON_Delete(info);
        return nullptr;
    }
    cJSON* names = cJSON_CreateArray();
    bool failed = !names;
    for_each_pipe(document, [&](const cJSON* pipe) {
        const cJSON* files = member(member(pipe, "source_track"), "files");
        if (failed || !cJSON_IsArray(files))
            return;
        // A file recorded in several pipes is listed once for each record.
        const cJSON* record = nullptr;
        cJSON_ArrayForEach(record, files)
        {
            const char* id = string_member(record, "file_id");
            const char* name = string_member(record, "file_name");
            if (failed || !id || !name)
                continue;
            cJSON* copy = cJSON_CreateObject();
            // Attaching comes last, so on any failure here the copy still has no owner and must be
            // deleted separately.
            if (!copy || !cJSON_AddStringToObject(copy, "file_id", id) ||
                !cJSON_AddStringToObject(copy, "file_name", name) || !cJSON_AddItemToArray(names, copy)) {
                cJSON_Delete(copy);
                failed = true;
            }
        }
    });
    // The names array belongs to info only once this add succeeds; until then both need deleting.
    if (failed || !cJSON_AddItemToObject(info, "vocal_file_names", names)) {
        cJSON_Delete(names);
        cJSON_Delete(info);
        return nullptr;
    }
    return info;
}

void update_file_extensions(cJSON* document, const cJSON* ids, const char* extension)
{
    if (!extension)
        return;
    for_each_pipe(document, [&](cJSON* pipe) {
        cJSON* files = member(member(pipe, "source_track"), "files");
        if (!cJSON_IsArray(files))
            return;
        cJSON* record = nullptr;
        cJSON_ArrayForEach(record, files)
        {
            if (!listed(ids, string_member(record, "file_id")))
                continue;
            const char* name = string_member(record, "file_name");
            const char* dot = name ? std::strrchr(name, '.') : nullptr;
            if (!dot)
                continue;
            // Built before the delete because name points into the member about to be freed. With
            // ".flac", "take.1.wav" becomes "take.1.flac".
            const std::string renamed = std::string(name, static_cast<size_t>(dot - name)) + extension;
            cJSON_DeleteItemFromObject(record, "file_name");
            cJSON_AddStringToObject(record, "file_name", renamed.c_str());
        }
    });
}

void update_backing_track_filename(cJSON* document, const char* name)
{
    if (!document || !name)
        return;
    cJSON* metadata = member(document, "backing_track_metadata");
    if (!cJSON_IsObject(metadata))
        return;
    // Adding does not replace an existing key, so the old member goes first; if there was none,
    // the name is simply added. The new name must not point into the old member's string, which is
    // freed here.
    cJSON_DeleteItemFromObject(metadata, "backing_track_filename");
    cJSON_AddStringToObject(metadata, "backing_track_filename", name);
}
