#pragma once
// Moving a preset file to the desktop's Trash (the freedesktop Trash layout: "files" and "info"
// with a ".trashinfo" per item), and writing a trashed file back for Undo from the bytes kept in
// memory. Message thread; every call is synchronous and does a few file-system calls.
#include <cstdint>

#include <juce_core/juce_core.h>

namespace Lumora
{
struct TrashResult;

// What the Move-to-Trash action keeps for Undo: the file's path, its whole content and its
// modification time, read just before the file went to the Trash, and where it went there.
struct TrashedFile
{
    // The most kept in memory: the largest preset the window loads. A larger file can only be
    // restored from the Trash itself.
    static constexpr int64_t maxKeptBytes = 16 * 1024 * 1024;

    juce::File file;          // empty when nothing was trashed
    juce::MemoryBlock bytes;  // empty when the file could not be read
    int64_t modifiedMs = 0;   // seconds × 1000 + nanoseconds / 1,000,000; 0 when unknown
    bool complete = false;    // `bytes` is the whole of a regular file (an empty file included)
    bool tooLarge = false;    // a regular file over maxKeptBytes: nothing kept

    // The copy in the Trash (none when the file was deleted instead), which a restore removes
    // while it is still the file that went there: the same inode, changed last by that move (a
    // freed inode number is soon given to a new file).
    juce::File trashItem, trashInfo;
    uint64_t trashItemInode = 0, trashItemDevice = 0;
    int64_t trashItemChangedNs = 0;

    // The record of a file about to be trashed: path, content (of a regular file that opens, of
    // at most maxKeptBytes) and time.
    static TrashedFile capture (const juce::File& file);

    // Notes where the file went (a result of moveToTrash or findTrashed).
    void noteTrashed (const TrashResult& result);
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
// and gives the file its old modification time (utimes; access time kept). Once restored, the
// copy in the Trash and its info file are removed: the Trash would hold a duplicate.
RestoreResult restoreTrashed (const TrashedFile& record);

// What an info file says (anyone's bytes): its Path with the percent escapes decoded (empty when
// they give no UTF-8, or there is none) and its DeletionDate as written.
struct TrashInfo
{
    juce::String path;
    juce::String deletionDate;
};
TrashInfo readTrashInfo (const void* data, size_t size);

// The newest item in the Trash whose info names this path (home Trash and the file's volume): the
// latest deletion date, and of items trashed in the same second the one whose info file was
// written last; a non-existent result when none does. For tools that restore in a later process.
TrashResult findTrashed (const juce::File& original);
} // namespace Lumora
