#pragma once
// Edits and reads of a timeline document held as a cJSON tree: a chain of pipes ("head_pipe",
// then each pipe's "next"), each with a "source_track" whose "source_clips" chain (by "next")
// refers to audio files by "file_id", a "files" array of {"file_id", "file_name"} records, and
// the "backing_track_metadata". Members are looked up case-insensitively; identifiers match by
// exact bytes. Whatever does not have the expected type is skipped and left alone.
// No caller in the engine; part of its interface.
#include <cjson/cJSON.h>

// ids: a JSON array; only its string elements take part. Each matching clip changes once: a
// shift ≥ 0 adds to its "file_offset_sec", a negative one moves "timeline_pos_sec" and
// "timeline_end_sec" later by |shift|. A shift that is not finite changes nothing.
void update_file_offsets(cJSON* document, const cJSON* ids, float shift_sec);
// The first matching clip's "timeline_pos_sec" (pipe order, then clip order); NaN when no clip
// matches or that member is not a number.
float extract_timeline_pos_for_file(const cJSON* document, const char* file_id);
// A new object with "backing_track_filename" (when the document has one) and "vocal_file_names",
// copies of every file record whose id and name are strings. Null when it cannot be built; the
// caller deletes it.
cJSON* extract_file_info(const cJSON* document);
// The listed files' names get `extension` (with its own dot, if wanted) in place of the text from
// their last "."; a name without "." stays. The renamed member moves to the end of its record.
void update_file_extensions(cJSON* document, const cJSON* ids, const char* extension);
// Replaces "backing_track_filename" in an existing "backing_track_metadata" object.
void update_backing_track_filename(cJSON* document, const char* name);
