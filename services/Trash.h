#pragma once
// Moving a preset file to the desktop's Trash (the freedesktop Trash layout: "files" and "info"
// with a ".trashinfo" per item), and writing a trashed file back for Undo from the bytes kept in
// memory. Message thread; every call is synchronous and does a few file-system calls.
#include <cstdint>

#include <juce_core/juce_core.h>

namespace Lumora
{
// What the Move-to-Trash action keeps for Undo: the file's path, its whole content and its
// modification time, read just before the file went to the Trash.
struct TrashedFile
{
    juce::File file;          // empty when nothing was trashed
    juce::MemoryBlock bytes;  // empty when the file could not be read
    int64_t modifiedMs = 0;   // seconds × 1000 + nanoseconds / 1,000,000; 0 when unknown
    bool complete = false;    // `bytes` is the whole of a regular file (an empty file included)

    // The record of a file about to be trashed: path, content (of a regular file that opens)
    // and time.
    static TrashedFile capture (const juce::File& file);
};

struct TrashResult
{
    bool trashed = false;
    juce::File trashDir;   // the Trash it went to (the folder holding "files" and "info")
    juce::File item;       // its new place: trashDir/files/NAME
    juce::File info;       // trashDir/info/NAME.trashinfo
    juce::String error;    // why it failed; empty on success
};

// Moves the file (not a folder) to the Trash of its volume: the user's home Trash
// ($XDG_DATA_HOME/Trash, ~/.local/share/Trash when unset) when the file lies on the same volume,
// else the volume's ".Trash-UID" at its mount point. The info file is reserved first (created
// exclusively) under a name no other item uses, then the file is renamed into "files" without
// replacing anything. Nothing is copied or deleted: a file the Trash cannot take stays where it
// is and the failure is reported.
TrashResult moveToTrash (const juce::File& file);

enum class RestoreResult : int
{
    restored = 0,
    nothingKept,  // no path or no bytes in the record
    pathTaken,    // a file or folder exists at the path again: it is left alone
    writeFailed
};

// Writes the kept bytes back at the record's path through a hidden temporary file beside it
// (creating the folder when missing), never replacing anything that appeared there meanwhile,
// and gives the file its old modification time (utimes; access time kept).
RestoreResult restoreTrashed (const TrashedFile& record);

// The newest item in the Trash whose info names this path (home Trash and the file's volume);
// a non-existent result when none does. For tools that restore in a later process.
TrashResult findTrashed (const juce::File& original);
} // namespace Lumora
