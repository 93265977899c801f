#pragma once
// The process-wide client of the cloud's preset catalogue, shared through
// juce::SharedResourcePointer<PresetCloud>: the featured, new, favorited and search lists (fetched
// on the pool "Lumora presets", applied on the message thread, cached on disk per user), likes with
// an undo when the service refuses them, preset downloads through a disk cache keyed by content
// version, and 68 × 68 cover images.
//
// Every operation is called on the message thread and never waits on the network. Views may call
// get, isLiked and getArtwork at any time (they take the service's lock). The main broadcaster
// sends after list and like changes and account changes; `artworkChanged` when a cover finished.
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include "AccountService.h"
#include "CloudClient.h"
#include "CloudPresetFormat.h"

namespace Lumora
{
class PresetCloud : public juce::ChangeBroadcaster, public juce::ChangeListener
{
public:
    enum ListStatus : int
    {
        idle = 0,
        loading = 1,
        loaded = 2,
        failed = 3
    };

    struct ListState
    {
        int status = idle;
        juce::Array<CloudPreset> presets;
        juce::String query;
        bool fromCache = false;
        int64_t fetchedAt = 0;
        int generation = 0;
    };

    // What `get` returns: a copy, safe to keep.
    struct List
    {
        int status = idle;
        juce::Array<CloudPreset> presets;
        juce::String query;
        bool fromCache = false;
    };

    struct DataResult
    {
        enum Code : int
        {
            ok = 0,
            offline = 1,      // no connection and no copy on disk
            notFound = 3,     // HTTP 404
            unusable = 4,     // empty text, or a chain preset whose effect this build lacks
            signInNeeded = 5, // no session, or HTTP 401
            otherFailure = 6
        };
        int code = ok;
        juce::String data;    // the preset text ready for the engine when code is ok
        juce::String message; // the service's message of a failed answer
    };

    static constexpr double listLifetime = 60.0; // seconds a loaded list is reused
    static constexpr int pageSize = cloudPageSize;
    // The largest list answer taken, and the largest list cache read or written.
    static constexpr int64_t maxListBytes = 2 * 1024 * 1024;
    // Further pages of favorites read only for the liked state, at most this many pages in all.
    static constexpr int maxLikedPages = 10;
    static constexpr int maxEngineVersion = 16;
    static constexpr int artworkSize = 68;
    static constexpr int64_t maxArtworkBytes = 2 * 1024 * 1024;

    PresetCloud();
    ~PresetCloud() override;

    // ---- lists -------------------------------------------------------------------------------
    // Starts the list's request unless one runs for the same query or a fresh answer is held; the
    // search list's query is trimmed, the other lists ignore it.
    void fetch (CloudList list, const juce::String& query);
    List get (CloudList list) const;
    // The last values seen of a preset in any list answer or list cache.
    std::optional<CloudPreset> findPreset (const juce::String& id) const;

    // "Authorization: Bearer " + the cloud token when signed in, else nothing.
    juce::StringArray authHeader() const;

    // LUMORA_SETTINGS_DIR, else $XDG_CACHE_HOME/Tesmar Lumora; inside it "Cache" or "Cache (tag)".
    static juce::File cacheFolder();
    static juce::File listCacheFile (CloudList list);
    static juce::File dataCacheFile (const juce::String& presetId);
    static juce::File artworkCacheFile (const juce::String& imageKey);

    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    // ---- likes -------------------------------------------------------------------------------
    bool isLiked (const juce::String& id) const;
    // Changes the liked state at once and tells the service; a refusal goes back to the state the
    // service last confirmed, unless the user asked for something newer meanwhile.
    void setLiked (const juce::String& id, bool liked);
    // True while a like or unlike of the preset is on its way to the service (or queued after one).
    bool isLikePending (const juce::String& id) const;

    // ---- downloads ---------------------------------------------------------------------------
    // The callback runs once, later, on the message thread (not at all when the service is gone,
    // except for an answer from the disk cache).
    void fetchData (const CloudPreset& preset, std::function<void (const DataResult&)> callback);

    // ---- covers ------------------------------------------------------------------------------
    // The 68 × 68 cover when ready; a null image while it loads or after it failed.
    juce::Image getArtwork (const juce::String& address);

    // Broadcasts when a cover finished loading, successfully or not.
    juce::ChangeBroadcaster artworkChanged;

    // The cover of an image file's bytes scaled to cover 68 × 68; null when the header is not a
    // PNG, JPEG or GIF of at most 4,096 × 4,096 or the bytes do not decode whole.
    static juce::Image decodeCover (const void* data, size_t size);
    // The image of decodeCoverImage, unscaled; null when it gives nothing. Any bytes, any thread.
    static juce::Image decodeChecked (const void* data, size_t size);

private:
    struct LikeTrack
    {
        bool confirmed = false; // what the service last confirmed (or held before the first click)
        bool wish = false;      // the user's last click
        int wishSerial = 0;
        bool running = false;
        bool sent = false;
        int sentSerial = 0;
    };

    void applyAnswer (CloudList list, int generation, const CloudResponse& response, const juce::StringArray& morePages);
    void applyLike (const juce::String& id, bool liked, int delta);
    void sendLike (const juce::String& id, bool liked, int serial);
    void likeAnswered (const juce::String& id, int epoch, int serial, bool ok);
    void artworkFinished (const juce::String& key, const juce::Image& image);
    void preload();
    ListState& stateOf (CloudList list);

    juce::SharedResourcePointer<AccountService> account;
    juce::ThreadPool pool { 3 };
    mutable juce::CriticalSection lock;
    std::map<CloudList, ListState> lists;
    std::map<juce::String, CloudPreset> presetsById;
    std::set<juce::String> likedIds;
    std::map<juce::String, juce::Image> artCache;
    std::set<juce::String> artPending;
    juce::String userId;
    int accountStatus = 0;
    std::map<juce::String, LikeTrack> likeTracks;
    int accountEpoch = 0; // a user change makes like answers of the earlier user harmless

    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetCloud)
    JUCE_DECLARE_NON_COPYABLE (PresetCloud)
};
} // namespace Lumora
