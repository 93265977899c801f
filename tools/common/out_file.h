#pragma once
// Files the tools write. An output that names a file the same run reads, or another of its outputs,
// is refused before anything runs, however it is named (links, "./", other folders). Each output
// is written under a temporary name beside its final one and renamed into place once whole: an
// interrupted run leaves no file that looks finished, and a missing or read-only folder is found
// before the work starts, not after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace out_file {

namespace detail {

inline std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string name_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Temporary files still open, removed when a signal ends the run. Fixed storage: the handler may
// not allocate.
constexpr int kSlots = 8;
inline char pending[kSlots][PATH_MAX + 32];
inline volatile std::sig_atomic_t pending_used[kSlots];

inline void remove_pending_and_stop(int sig)
{
    for (int i = 0; i < kSlots; ++i)
        if (pending_used[i])
            ::unlink(pending[i]);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

inline int hold_pending(const std::string& path)
{
    static const bool installed = [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ})
            std::signal(sig, remove_pending_and_stop);
        return true;
    }();
    (void)installed;
    if (path.size() >= sizeof pending[0])
        return -1;
    for (int i = 0; i < kSlots; ++i)
        if (!pending_used[i]) {
            std::memcpy(pending[i], path.c_str(), path.size() + 1);
            pending_used[i] = 1;
            return i;
        }
    return -1;
}

inline void release_pending(int slot)
{
    if (slot >= 0)
        pending_used[slot] = 0;
}

}  // namespace detail

// Who a path names: an existing file's device and inode (links followed); for a name not there
// yet, its folder's device and inode with the name.
struct identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    bool known = false;
};

inline identity identify(const std::string& path)
{
    identity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (::stat(detail::folder_of(path).c_str(), &st) != 0)
            return id;
        id.name = detail::name_of(path);
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.known = true;
    return id;
}

inline bool same(const identity& a, const identity& b)
{
    return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.name == b.name;
}

// A file a run reads or writes, with the words that name it in a refusal ("the input", "--glottal").
struct role {
    std::string what;
    std::string path;
};

// False, with the reason in `why`, when an output is one of the inputs or one of the outputs before
// it. Empty paths are skipped.
inline bool check_distinct(const std::vector<role>& inputs, const std::vector<role>& outputs, std::string& why)
{
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].path.empty())
            continue;
        const identity out = identify(outputs[i].path);
        auto clash = [&](const role& other) {
            if (other.path.empty() || !same(out, identify(other.path)))
                return false;
            why = outputs[i].what + " " + outputs[i].path + " is the same file as " + other.what + " " + other.path +
                  "; nothing was read or written";
            return true;
        };
        for (const role& in : inputs)
            if (clash(in))
                return false;
        for (size_t j = 0; j < i; ++j)
            if (clash(outputs[j]))
                return false;
    }
    return true;
}

// An output being written: a hidden temporary file in the final name's folder, renamed into place
// by commit(), removed by abandon(), by the destructor and when SIGINT, SIGTERM, SIGHUP or SIGXFSZ (the
// file size limit) ends the run.
class temp_file {
public:
    temp_file() = default;
    ~temp_file() { abandon(); }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;

    // False, with the reason in `why`, when the path is a folder, its folder is missing or the
    // temporary file cannot be made there.
    bool open(const std::string& path, std::string& why)
    {
        final_ = path;
        struct stat st {};
        // Through a link: the file it names gets the result, as a plain write would give it.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                final_ = real;
                std::free(real);
            }
        const bool exists = ::stat(final_.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            why = "is a folder";
            return false;
        }
        const std::string folder = detail::folder_of(final_);
        struct stat folder_st {};
        if (::stat(folder.c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) {
            why = "cannot be written: the folder " + folder + " does not exist";
            return false;
        }
        std::string name = folder + "/." + detail::name_of(final_) + ".XXXXXX";
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0) {
            why = "cannot be written in " + folder + " (" + std::strerror(errno) + ")";
            return false;
        }
        temp_ = name;
        slot_ = detail::hold_pending(temp_);
        // A file that was there keeps its permissions; a new one gets the usual ones.
        mode_t mode = st.st_mode & 07777;
        if (!exists || !S_ISREG(st.st_mode)) {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        ::fchmod(fd_, mode);
        return true;
    }

    // The open descriptor, handed to the writer, which closes it before commit().
    int take_fd()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    const std::string& final_path() const { return final_; }

    // Renames the finished file into place. False, with the reason, when that fails (the
    // temporary file is removed).
    bool commit(std::string& why)
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (::rename(temp_.c_str(), final_.c_str()) != 0) {
            why = "cannot be put in place (" + std::string(std::strerror(errno)) + ")";
            abandon();
            return false;
        }
        detail::release_pending(slot_);
        slot_ = -1;
        temp_.clear();
        return true;
    }

    void abandon()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
        detail::release_pending(slot_);
        slot_ = -1;
    }

private:
    std::string final_, temp_;
    int fd_ = -1;
    int slot_ = -1;
};

}  // namespace out_file
