/*
 * Fetches preset lists, like states, preset contents and cover images from the cloud service, and
 * keeps them in memory and in a disk cache. Requests run as jobs on a thread pool; a job works on
 * captured copies and posts its result to the message thread, where a weak reference shows whether
 * the service still exists. State shared between calls is guarded by `lock`. Late answers are told
 * apart by counters: a generation for each list, an account epoch and a click serial for likes. An
 * account change clears the lists and likes and advances these counters, so answers meant for the
 * previous user are dropped.
 */
#include "PresetCloud.h"

#include "CloudEnvironment.h"
#include "DeviceSettings.h"
#include "FactoryCatalog.h"
#include "Platform.h"
#include "PresetCheck.h"
#include "TextCoding.h"

namespace Lumora
{
namespace
{
    // Read limit for a stored preset copy in fetchData; a larger file gives empty text.
    constexpr int64_t maxCacheFileBytes = 16 * 1024 * 1024;

    int64_t nowMs()
    {
        return juce::Time::currentTimeMillis();
    }

    // The pool's threads carry the service's name while they work for it.
    void nameThread()
    {
        juce::Thread::setCurrentThreadName ("Lumora presets");
    }

    // False on a thread that is not running a pool job, since there is no current job to ask
    // there.
    bool jobShouldExit()
    {
        const auto* job = juce::ThreadPoolJob::getCurrentThreadPoolJob();
        return job != nullptr && job->shouldExit();
    }

    // A client whose request ends as soon as the service asks its jobs to stop.
    CloudClient jobClient (int64_t maxBodyBytes = CloudClient::Limits().maxBodyBytes)
    {
        CloudClient::Limits limits;
        limits.maxBodyBytes = maxBodyBytes;
        // Looks up the current job at each call instead of capturing one, so it gives the right
        // answer only on the pool thread that runs the request.
        limits.cancelled = [] { return jobShouldExit(); };
        return CloudClient (limits);
    }

    juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
    {
        // The returned var takes over the new object by reference count, so nobody has to delete
        // it.
        auto* o = new juce::DynamicObject();
        for (const auto& [name, value] : members)
            o->setProperty (name, value);
        return juce::var (o);
    }

    // A cache file's text; empty when missing, not a regular file, over the limit or not strict
    // UTF-8.
    juce::String readCacheText (const juce::File& file, int64_t maxBytes)
    {
        const auto read = Platform::readRegularFile (file, maxBytes);
        if (read.outcome != Platform::FileRead::ok)
            return {};
        return textFromUtf8 (read.bytes.getData(), read.bytes.getSize());
    }

    // Presets needing a newer engine than this one are removed after each parse, from the network
    // or from a cache, so they enter neither the lists nor the liked ids.
    void dropNewerEngines (juce::Array<CloudPreset>& presets)
    {
        presets.removeIf ([] (const CloudPreset& p) { return p.engineVersion > PresetCloud::maxEngineVersion; });
    }

    // Reads two error shapes: {"errors":[{"message":"..."}]}, of which the first entry counts, and
    // {"error":{"message":"..."}}. An empty "errors" array falls through to the second shape. A
    // missing or non-text message gives an empty string.
    juce::String errorMessage (const juce::var& json)
    {
        if (const auto* errors = json["errors"].getArray(); errors != nullptr && ! errors->isEmpty())
        {
            const auto& m = (*errors)[0]["message"];
            return m.isString() ? m.toString() : juce::String();
        }
        const auto& m = json["error"]["message"];
        return m.isString() ? m.toString() : juce::String();
    }

    // Featured and search share one address; they differ in the POST body that fetch builds, where
    // only a search carries a query.
    juce::String listAddress (CloudList list)
    {
        const auto base = CloudEnvironment::get().cloudUrl;
        switch (list)
        {
            case CloudList::newest:
                return base + "/preset/public?type=new&page_size=" + juce::String (PresetCloud::pageSize);
            case CloudList::favorited:
                return base + "/likes?item_type=PRESET&expanded=true&offset=0&page_size=" + juce::String (PresetCloud::pageSize);
            case CloudList::featured:
            case CloudList::search:
                break;
        }
        return base + "/search/presets";
    }

    // The liked ids on the favorites pages after a full first page: offset + 100 each time,
    // until a page is short, fails, or the page limit is reached.
    juce::StringArray likedIdsOfFurtherPages (const CloudClient& client, const juce::StringArray& headers, int firstPageSize)
    {
        juce::StringArray ids;
        const auto base = CloudEnvironment::get().cloudUrl;
        int lastPageSize = firstPageSize;
        // Page 0 was already fetched by the caller, so counting starts at 1. With a page size of
        // 100, a first page of 100 leads to a request at offset 100; if that brings 40 entries the
        // loop ends. A first page of 40 causes no request at all.
        for (int page = 1; page < PresetCloud::maxLikedPages && lastPageSize >= PresetCloud::pageSize; ++page)
        {
            const auto r = client.get (base + "/likes?item_type=PRESET&expanded=true&offset=" + juce::String (page * PresetCloud::pageSize)
                                           + "&page_size=" + juce::String (PresetCloud::pageSize),
                                       headers);
            // A failed page only ends the loop: the ids gathered so far are still returned, and
            // the list itself does not fail.
            if (jobShouldExit() || ! r.isOk() || ! hasDataArray (r.json))
                break;
            // The size is taken before newer presets are dropped. Counting after the filter could
            // make a full page look short and end the paging too early.
            lastPageSize = r.json["data"].getArray()->size();
            auto presets = parseCloudList (r.json, true);
            dropNewerEngines (presets);
            for (const auto& p : presets)
                ids.add (p.id);
        }
        return ids;
    }

    // Expects rows from top to bottom without padding, each pixel a 32-bit value with alpha in the
    // top byte: 0x80402010 gives alpha 0x80, red 0x40, green 0x20, blue 0x10.
    juce::Image imageOf (const CoverPixels& pixels)
    {
        // The memory is left uncleared (the false argument) because the loops below write every
        // pixel.
        juce::Image image (juce::Image::ARGB, pixels.width, pixels.height, false, juce::SoftwareImageType());
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < pixels.height; ++y)
            for (int x = 0; x < pixels.width; ++x)
            {
                const auto c = pixels.argb[static_cast<size_t> (y) * static_cast<size_t> (pixels.width) + static_cast<size_t> (x)];
                // Premultiplied already, as the image keeps its pixels.
                reinterpret_cast<juce::PixelARGB*> (bitmap.getPixelPointer (x, y))
                    ->setARGB (static_cast<juce::uint8> (c >> 24), static_cast<juce::uint8> (c >> 16), static_cast<juce::uint8> (c >> 8),
                               static_cast<juce::uint8> (c));
            }
        return image;
    }

    bool writeCoverPng (const juce::Image& image, const juce::File& file)
    {
        if (! file.getParentDirectory().createDirectory())
            return false;
        // The PNG goes to a temporary file first and replaces the target only when complete, so a
        // reader never meets a half-written cover. On an early return the TemporaryFile's
        // destructor removes the leftover.
        juce::TemporaryFile temp (file);
        {
            // The stream lives in its own block so that it is closed before the temporary file is
            // moved over the target.
            juce::FileOutputStream out (temp.getFile());
            juce::PNGImageFormat png;
            if (! out.openedOk() || ! png.writeImageToStream (image, out))
                return false;
            out.flush();
            if (out.getStatus().failed())
                return false;
        }
        return temp.overwriteTargetFileWithTemporary();
    }
} // namespace

PresetCloud::PresetCloud()
{
    // The user must be known before preload, which accepts only caches stored for this user id.
    userId = account->getUserId();
    accountStatus = account->getStatus();
    preload();
    account->addChangeListener (this);
}

PresetCloud::~PresetCloud()
{
    account->removeChangeListener (this);
    // Jobs end of themselves: requests watch their job's exit flag (a poll of the transfer), and
    // a cover's decoding is bounded before it starts. So they are waited for, never killed: a
    // thread killed by force leaves its locks and allocations behind.
    pool.removeAllJobs (true, -1);
    // Jobs that ended normally may have left messages in the queue. Clearing the reference makes
    // their weak pointers null, so those messages do nothing when they are delivered.
    masterReference.clear();
}

juce::File PresetCloud::cacheFolder()
{
    return DeviceSettings::cacheFolder (CloudEnvironment::get().storageTag());
}

juce::File PresetCloud::listCacheFile (CloudList list)
{
    return cacheFolder().getChildFile ("lists").getChildFile (cloudListName (list) + ".json");
}

juce::File PresetCloud::dataCacheFile (const juce::String& presetId)
{
    return cacheFolder().getChildFile ("presets").getChildFile (dataCacheFileName (presetId));
}

juce::File PresetCloud::artworkCacheFile (const juce::String& imageKey)
{
    return cacheFolder().getChildFile ("art").getChildFile (artworkFileName (imageKey));
}

// Creates the list's entry on first use, which changes the map, so callers must hold `lock`.
PresetCloud::ListState& PresetCloud::stateOf (CloudList list)
{
    return lists[list];
}

// Fills the lists from disk so that something can be shown before the first answer. Status and
// fetch time are left alone, so a cached list is not marked as loaded. The favorites cache holds
// the first page only; liked ids from later pages are known again after a fetch.
void PresetCloud::preload()
{
    const juce::ScopedLock sl (lock);
    if (userId.isEmpty())
        return;
    for (const auto list : { CloudList::featured, CloudList::newest, CloudList::favorited })
    {
        const auto cache = readListCache (readCacheText (listCacheFile (list), maxListBytes));
        if (! cache.has_value() || cache->userId != userId)
            continue;
        auto presets = cache->presets;
        dropNewerEngines (presets);
        auto& s = stateOf (list);
        s.presets = presets;
        s.fromCache = true;
        for (const auto& p : presets)
        {
            // The favorites come last in the loop, so their copy wins when a preset is in several
            // lists.
            presetsById[p.id] = p;
            if (list == CloudList::favorited)
                likedIds.insert (p.id);
        }
    }
}

// An empty array means signed out; fetch and fetchData test for exactly that.
juce::StringArray PresetCloud::authHeader() const
{
    const auto token = account->getTesmarToken();
    if (token.isEmpty())
        return {};
    return { "Authorization: Bearer " + token };
}

// Returns a copy made under the lock, so the caller can keep it while answers change the list. A
// list not used yet gives a default List.
PresetCloud::List PresetCloud::get (CloudList list) const
{
    const juce::ScopedLock sl (lock);
    const auto it = lists.find (list);
    if (it == lists.end())
        return {};
    return { it->second.status, it->second.presets, it->second.query, it->second.fromCache };
}

std::optional<CloudPreset> PresetCloud::findPreset (const juce::String& id) const
{
    const juce::ScopedLock sl (lock);
    const auto it = presetsById.find (id);
    if (it == presetsById.end())
        return std::nullopt;
    return it->second;
}

// ---- lists -----------------------------------------------------------------------------------------

void PresetCloud::fetch (CloudList list, const juce::String& query)
{
    const auto headers = authHeader();
    // Only a search has a query. For the other lists both sides of the comparison below are empty,
    // so they count as the same request.
    const auto q = list == CloudList::search ? query.trim() : juce::String();
    int generation = 0;
    {
        const juce::ScopedLock sl (lock);
        auto& s = stateOf (list);
        // The same request is dropped while it is running or still fresh. A different search goes
        // out at once: if "pad" runs as generation 4 and "bass" starts generation 5, applyAnswer
        // ignores the answer to 4.
        const bool same = s.query == q;
        if (same && s.status == loading)
            return;
        if (same && s.status == loaded && static_cast<double> (nowMs() - s.fetchedAt) * 0.001 < listLifetime)
            return;
        // Favorites without a token and an empty search have nothing to ask for. The list is
        // emptied, and the raised generation also discards an answer still on its way.
        if ((list == CloudList::favorited && headers.isEmpty()) || (list == CloudList::search && q.isEmpty()))
        {
            s.status = idle;
            s.presets.clear();
            s.query = {};
            s.fromCache = false;
            ++s.generation;
            return;
        }
        // The presets are not cleared here, so the old content stays visible while the new answer
        // loads.
        s.status = loading;
        s.query = q;
        generation = ++s.generation;
    }

    const auto address = listAddress (list);
    const juce::WeakReference<PresetCloud> weak (this);
    pool.addJob ([weak, list, generation, address, q, headers] {
        nameThread();
        const auto client = jobClient (maxListBytes);
        CloudResponse r;
        if (list == CloudList::featured || list == CloudList::search)
        {
            // The body is built here: the job shares no object with the message thread.
            auto* body = new juce::DynamicObject();
            body->setProperty ("pagination", object ({ { "page_size", pageSize } }));
            if (list == CloudList::search)
                body->setProperty ("query", q);
            // The var takes ownership of the body object.
            r = client.sendJson ("POST", address, juce::var (body), headers);
        }
        else
        {
            r = client.get (address, headers);
        }
        juce::StringArray morePages;
        // Further pages are fetched in the same job, so applyAnswer gets the liked ids together
        // with the first page and can replace the whole set in one step.
        if (list == CloudList::favorited && r.isOk() && hasDataArray (r.json))
            morePages = likedIdsOfFurtherPages (client, headers, r.json["data"].getArray()->size());
        if (jobShouldExit())
            return;
        juce::MessageManager::callAsync ([weak, list, generation, r, morePages] {
            if (auto* self = weak.get())
                self->applyAnswer (list, generation, r, morePages);
        });
    });
    sendChangeMessage();
}

// Ends a fetch: stores the answer, or falls back to the disk cache when the request failed and the
// list is empty. The generation check comes first, so an outdated answer changes nothing and
// triggers neither a session check nor a change message.
void PresetCloud::applyAnswer (CloudList list, int generation, const CloudResponse& response, const juce::StringArray& morePages)
{
    {
        const juce::ScopedLock sl (lock);
        auto& s = stateOf (list);
        if (s.generation != generation)
            return;
        // Only a "data" array is a list: a portal page, an empty or cut body, null or a refused
        // body fails the list, and what it held (or its cache) stays shown.
        if (! response.isOk() || ! hasDataArray (response.json))
        {
            s.status = failed;
            // Searches are never cached, and a list that still holds presets keeps them. The
            // stored user id is compared again so that another account's list is not shown.
            if (list != CloudList::search && s.presets.isEmpty() && userId.isNotEmpty())
            {
                const auto cache = readListCache (readCacheText (listCacheFile (list), maxListBytes));
                if (cache.has_value() && cache->userId == userId)
                {
                    auto presets = cache->presets;
                    dropNewerEngines (presets);
                    for (const auto& p : presets)
                        presetsById[p.id] = p;
                    s.presets = presets;
                    s.fromCache = true;
                }
            }
        }
        else
        {
            auto presets = parseCloudList (response.json, list == CloudList::favorited);
            dropNewerEngines (presets);
            for (const auto& p : presets)
                presetsById[p.id] = p;
            if (list == CloudList::favorited)
            {
                // The set is rebuilt rather than extended, so likes removed elsewhere disappear.
                // The pending clicks are laid over it last: if the answer still contains a preset
                // the user has just unliked, its track has wish false and the id is taken out
                // again.
                likedIds.clear();
                for (const auto& p : presets)
                    likedIds.insert (p.id);
                for (const auto& id : morePages)
                    likedIds.insert (id);
                // A click still on its way is newer than this answer.
                for (const auto& [id, track] : likeTracks)
                {
                    if (track.wish)
                        likedIds.insert (id);
                    else
                        likedIds.erase (id);
                }
            }
            s.presets = presets;
            s.status = loaded;
            s.fromCache = false;
            s.fetchedAt = nowMs();
            // A cache too large to be read back is not written.
            const auto text = list != CloudList::search ? listCacheText (userId, presets) : juce::String();
            // Measured in UTF-8 bytes because readCacheText applies the same limit to the file's
            // bytes. A search leaves the text empty and so writes nothing.
            if (text.isNotEmpty() && static_cast<int64_t> (text.getNumBytesAsUTF8()) <= maxListBytes)
            {
                const auto file = listCacheFile (list);
                if (file.getParentDirectory().createDirectory())
                    file.replaceWithText (text);
            }
        }
    }
    // The account is called after `lock` is released; the other calls to it in this code are also
    // made without holding `lock`.
    if (response.status == 401)
        account->requestSessionCheck();
    sendChangeMessage();
}

void PresetCloud::changeListenerCallback (juce::ChangeBroadcaster*)
{
    juce::String newUserId;
    int newStatus = 0;
    {
        // Id and status are read under the account's own lock so that they belong together. That
        // lock is released before `lock` is taken, so the two are not nested here.
        const juce::ScopedLock al (account->getLock());
        newUserId = account->getUserId();
        newStatus = account->getStatus();
    }
    {
        const juce::ScopedLock sl (lock);
        if (newUserId == userId && newStatus == accountStatus)
            return;
        if (newUserId != userId)
        {
            // Another user: everything tied to the old one goes, including the list caches on
            // disk. Raising the generations discards list answers in flight, and the new epoch
            // does the same for likes. Stored preset contents and covers stay.
            for (auto& [list, s] : lists)
            {
                s.status = idle;
                s.presets.clear();
                s.query = {};
                s.fromCache = false;
                ++s.generation;
            }
            presetsById.clear();
            likedIds.clear();
            likeTracks.clear();
            ++accountEpoch;
            cacheFolder().getChildFile ("lists").deleteRecursively();
        }
        else
        {
            // Same user with a new status: a fetch time of 0 makes loaded lists look older than
            // listLifetime, so the next fetch asks again while the presets stay shown.
            for (auto& [list, s] : lists)
                s.fetchedAt = 0;
        }
        userId = newUserId;
        accountStatus = newStatus;
    }
    sendChangeMessage();
}

// ---- likes ------------------------------------------------------------------------------------------

bool PresetCloud::isLiked (const juce::String& id) const
{
    const juce::ScopedLock sl (lock);
    return likedIds.count (id) > 0;
}

bool PresetCloud::isLikePending (const juce::String& id) const
{
    const juce::ScopedLock sl (lock);
    // A track exists from the first click until the last needed answer has arrived.
    return likeTracks.count (id) > 0;
}

// Shows the click at once and settles it with the server afterwards. The track remembers the
// latest wish, the state last sent and the state the server is believed to hold; likeAnswered
// compares them to decide whether to finish, send again or undo.
void PresetCloud::setLiked (const juce::String& id, bool liked)
{
    if (liked == isLiked (id))
        return;
    applyLike (id, liked, liked ? 1 : -1);
    bool start = false;
    int serial = 0;
    {
        const juce::ScopedLock sl (lock);
        auto [it, fresh] = likeTracks.try_emplace (id);
        auto& t = it->second;
        // The check at the top ensures that the click changed the state, so the server's state
        // before it is the opposite. Further clicks on the same track must not overwrite this
        // value, since an undo returns to it.
        if (fresh)
            t.confirmed = ! liked;
        t.wish = liked;
        serial = ++t.wishSerial;
        start = ! t.running;
    }
    // One request per preset at a time: a click while one runs is sent after it.
    if (start)
        sendLike (id, liked, serial);
}

// Must only be called when no request runs for this preset: it overwrites the sent state and
// serial that likeAnswered matches the answer against.
void PresetCloud::sendLike (const juce::String& id, bool liked, int serial)
{
    const auto headers = authHeader();
    int epoch = 0;
    {
        const juce::ScopedLock sl (lock);
        auto& t = likeTracks[id];
        t.running = true;
        t.sent = liked;
        t.sentSerial = serial;
        epoch = accountEpoch;
    }
    const auto address = CloudEnvironment::get().cloudUrl + "/likes";
    const juce::WeakReference<PresetCloud> weak (this);
    pool.addJob ([weak, id, liked, serial, epoch, address, headers] {
        nameThread();
        // PUT adds the like and DELETE removes it, with the same address and body.
        const auto r = jobClient().sendJson (liked ? "PUT" : "DELETE", address,
                                             object ({ { "item_type", "PRESET" }, { "item_id", id } }), headers);
        if (jobShouldExit())
            return;
        const bool ok = r.isOk();
        juce::MessageManager::callAsync ([weak, id, epoch, serial, ok] {
            if (auto* self = weak.get())
                self->likeAnswered (id, epoch, serial, ok);
        });
    });
}

// Example: an unliked preset is liked (serial 1), then unliked while that request runs (serial 2).
// If request 1 succeeds, confirmed becomes true, differs from the wish, and an unlike is sent with
// serial 2. If it fails, confirmed is still false, which already equals the wish, so the track
// ends without another request.
void PresetCloud::likeAnswered (const juce::String& id, int epoch, int serial, bool ok)
{
    bool undo = false, undoTo = false, resend = false, resendWish = false;
    int resendSerial = 0;
    {
        const juce::ScopedLock sl (lock);
        // Serials start over with each new track, so a track made after an account change could
        // match an old answer by serial alone; the epoch rules that out.
        if (epoch != accountEpoch)
            return;
        const auto it = likeTracks.find (id);
        if (it == likeTracks.end() || it->second.sentSerial != serial)
            return;
        auto& t = it->second;
        t.running = false;
        if (ok)
            t.confirmed = t.sent;
        if (t.wishSerial != t.sentSerial)
        {
            // A newer click exists: it wins, whatever this answer was.
            if (t.wish != t.confirmed)
            {
                resend = true;
                resendWish = t.wish;
                resendSerial = t.wishSerial;
            }
            else
            {
                likeTracks.erase (it);
            }
        }
        else
        {
            // No newer click exists, so the wish is what was sent. If it was refused, the display
            // goes back to the confirmed state and the count is corrected in the opposite
            // direction.
            if (! ok && t.wish != t.confirmed)
            {
                undo = true;
                undoTo = t.confirmed;
            }
            likeTracks.erase (it);
        }
    }
    if (undo)
        applyLike (id, undoTo, undoTo ? 1 : -1);
    if (resend)
        sendLike (id, resendWish, resendSerial);
}

// Updates the shown state only and sends nothing. The presets are held by value, so the count is
// changed in presetsById and in each list separately. It never drops below 0: an unlike at 0 likes
// stays at 0.
void PresetCloud::applyLike (const juce::String& id, bool liked, int delta)
{
    {
        const juce::ScopedLock sl (lock);
        if (liked)
            likedIds.insert (id);
        else
            likedIds.erase (id);

        std::optional<CloudPreset> copy;
        if (const auto it = presetsById.find (id); it != presetsById.end())
        {
            it->second.likes = std::max (0, it->second.likes + delta);
            copy = it->second;
        }
        // This loop must run before the copy is inserted into the favorites below. The copy
        // already has the new count and would otherwise be counted twice.
        for (auto& [list, s] : lists)
            for (auto& p : s.presets)
                if (p.id == id)
                    p.likes = std::max (0, p.likes + delta);

        auto& favorited = stateOf (CloudList::favorited);
        // Removing first prevents a duplicate entry. A new like goes to the front, but only when
        // the preset's details are known; otherwise just its id is marked as liked.
        favorited.presets.removeIf ([&id] (const CloudPreset& p) { return p.id == id; });
        if (liked && copy.has_value())
            favorited.presets.insert (0, *copy);
    }
    sendChangeMessage();
}

// ---- downloads --------------------------------------------------------------------------------------

void PresetCloud::fetchData (const CloudPreset& preset, std::function<void (const DataResult&)> callback)
{
    juce::String cached;
    // A copy is only ever another preset's when its stored id says so: legal file names coincide.
    if (const auto cache = readDataCache (readCacheText (dataCacheFile (preset.id), maxCacheFileBytes)); cache.has_value() && cache->id == preset.id)
    {
        // Kept even when outdated, as the fallback for a download that gets no usable answer.
        cached = cache->data;
        if (cache->contentVersion == preset.updatedAt)
        {
            // Posted rather than called directly, so the callback runs after fetchData has
            // returned, as it does for a download.
            juce::MessageManager::callAsync ([callback, cached] { callback ({ DataResult::ok, cached, {} }); });
            return;
        }
    }

    const auto headers = authHeader();
    const auto address = downloadAddress (CloudEnvironment::get().cloudUrl, preset.id);
    const auto file = dataCacheFile (preset.id);
    auto* accountService = &account.get(); // outlives the pool: the pool is emptied in the destructor first
    const juce::WeakReference<PresetCloud> weak (this);
    pool.addJob ([weak, preset, headers, address, file, cached, callback, accountService] {
        nameThread();
        DataResult result;
        // Without a token no request is made, and an outdated copy is not offered in its place.
        if (headers.isEmpty())
        {
            result.code = DataResult::signInNeeded;
        }
        else
        {
            const auto r = jobClient().get (address, headers);
            if (jobShouldExit())
                return;
            // A 200 whose body is not a JSON object (a portal's sign-in page, an empty or cut
            // body) brought no preset: the download failed as if nothing had answered.
            const bool noPreset = r.isOk() && r.json.getDynamicObject() == nullptr;
            if (! r.isOk() || noPreset)
            {
                // No answer at all, or one without a preset, falls back to the outdated copy if
                // there is one. An HTTP error is reported instead, even when a copy exists: 404 as
                // notFound, 401 as signInNeeded, and others such as 500 as otherFailure.
                if (r.failed || noPreset)
                {
                    if (cached.isNotEmpty())
                        result = { DataResult::ok, cached, {} };
                    else
                        result.code = DataResult::offline;
                }
                else
                {
                    result.code = r.status == 404   ? DataResult::notFound
                                  : r.status == 401 ? DataResult::signInNeeded
                                                    : DataResult::otherFailure;
                    result.message = errorMessage (r.json);
                    if (r.status == 401)
                        accountService->requestSessionCheck();
                }
            }
            else
            {
                // Works on the raw body, not the parsed JSON, starting at the offset where the
                // JSON text begins. Text that is not valid UTF-8 comes back empty and ends as
                // unusable.
                const auto start = jsonTextStart (r.body);
                const auto text = textFromUtf8 (static_cast<const char*> (r.body.getData()) + start, r.body.getSize() - start);
                const auto resolved = text.isEmpty() ? juce::String() : FactoryCatalog::resolveChain (text);
                if (resolved.isEmpty())
                {
                    result.code = DataResult::unusable;
                }
                else
                {
                    // Only a preset the engine accepts replaces the copy on disk; a portal page
                    // answered with 200 must not shadow the real preset until it changes.
                    if (checkPreset (resolved).isOk() && file.getParentDirectory().createDirectory())
                        file.replaceWithText (dataCacheText (preset.id, preset.updatedAt, resolved));
                    // checkPreset decides only about the disk copy; the resolved text is handed
                    // over in either case.
                    result = { DataResult::ok, resolved, {} };
                }
            }
        }
        juce::MessageManager::callAsync ([weak, callback, result] {
            if (weak.get() != nullptr)
                callback (result);
        });
    });
}

// ---- covers -----------------------------------------------------------------------------------------

juce::Image PresetCloud::decodeChecked (const void* data, size_t size)
{
    const auto pixels = decodeCoverImage (data, size);
    return pixels.has_value() ? imageOf (*pixels) : juce::Image();
}

juce::Image PresetCloud::decodeCover (const void* data, size_t size)
{
    const auto source = decodeChecked (data, size);
    if (! source.isValid() || source.getWidth() <= 0 || source.getHeight() <= 0)
        return {};
    juce::Image cover (juce::Image::ARGB, artworkSize, artworkSize, true, juce::SoftwareImageType());
    juce::Graphics g (cover);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    const auto w = static_cast<float> (source.getWidth());
    const auto h = static_cast<float> (source.getHeight());
    const float side = static_cast<float> (artworkSize);
    // The larger factor fills the square completely, and the overhang is cut equally on both
    // sides. A source twice as wide as high is scaled by side / h to a width of 2 × side and moved
    // by −side / 2, so its middle half is visible. The smaller factor would leave empty strips.
    const float scale = std::max (side / w, side / h);
    g.drawImageTransformed (source, juce::AffineTransform::scale (scale).translated ((side - w * scale) * 0.5f, (side - h * scale) * 0.5f));
    return cover;
}

// Returns at once: the cover if it is in memory, otherwise an empty image while a job loads it
// from disk or the network. The artworkChanged message tells callers to ask again.
juce::Image PresetCloud::getArtwork (const juce::String& address)
{
    if (address.isEmpty())
        return {};
    const auto key = artworkKey (address);
    {
        const juce::ScopedLock sl (lock);
        if (const auto it = artCache.find (key); it != artCache.end())
            return it->second;
        // The key was already in the set, so a job for this cover is running and a second one is
        // not started.
        if (! artPending.insert (key).second)
            return {};
    }

    const auto file = artworkCacheFile (key);
    const juce::WeakReference<PresetCloud> weak (this);
    pool.addJob ([weak, address, key, file] {
        nameThread();
        juce::Image image;
        if (const auto cached = Platform::readRegularFile (file, maxArtworkBytes); cached.outcome != Platform::FileRead::missing)
        {
            const auto decoded = cached.outcome == Platform::FileRead::ok ? decodeChecked (cached.bytes.getData(), cached.bytes.getSize())
                                                                          : juce::Image();
            // A file that does not decode, or of another size, is not one this service wrote: it
            // goes, and the cover is fetched again.
            if (decoded.getWidth() == artworkSize && decoded.getHeight() == artworkSize)
                image = decoded;
            else
                file.deleteFile();
        }
        if (! image.isValid())
        {
            // Sent without the sign-in header the other requests carry, since the address comes
            // from the caller and not from the configured service address.
            const auto r = jobClient (maxArtworkBytes).get (address);
            if (jobShouldExit())
                return;
            if (r.isOk() && r.body.getSize() > 4)
            {
                // Scaled to artworkSize before it is stored, so the file passes the size check
                // above on the next load. If writing fails, the image is still delivered from
                // memory.
                image = decodeCover (r.body.getData(), r.body.getSize());
                if (image.isValid())
                    writeCoverPng (image, file);
            }
        }
        juce::MessageManager::callAsync ([weak, key, image] {
            if (auto* self = weak.get())
                self->artworkFinished (key, image);
        });
    });
    return {};
}

void PresetCloud::artworkFinished (const juce::String& key, const juce::Image& image)
{
    {
        const juce::ScopedLock sl (lock);
        // An invalid image is stored too, so a cover that could not be loaded is not requested
        // again from this object. Storing it and clearing the pending mark happen under one lock;
        // in between, getArtwork could otherwise start a second job.
        artCache[key] = image;
        artPending.erase (key);
    }
    artworkChanged.sendChangeMessage();
}
} // namespace Lumora
