// The native engine's writer: the plan written relative to a descriptor of
// the destination (mkdirat, openat with O_EXCL|O_NOFOLLOW, write, close),
// with the audit events the host's os.makedirs and open would raise, with
// the same arguments, and the host's OSErrors from errno.
//
// Each event is raised with the interpreter lock held, just before its own
// system calls, which then run with the lock released, so that threads
// extracting other archives go on meanwhile; a hook's refusal or a failed
// call never leaves an event behind for a step not taken.  Signals are
// looked at after every step and every few MiB of data.
//
// No link is ever followed below the destination's descriptor: each entry
// is made relative to a descriptor of its directory, which is resolved
// beneath the destination with links refused at every component (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one component at a time
// with O_NOFOLLOW where the kernel lacks it).  So whatever another process
// changes in the tree during the call, nothing is created outside it; a
// link met on the way is refused as the host's steps refuse it.  A
// directory holding several entries keeps its descriptor for the rest of
// the call (an eighth of the process's descriptor limit at most, 128 at
// most); of the others, only the last one resolved is held.
#pragma once

#include "korvex_native.hpp"
#include "plan.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace korvex {
namespace {
namespace native {

#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every architecture
#endif

// The directory `relative` (parts joined with "/") below the directory `at`,
// as an O_PATH descriptor, with no link followed at any component and no
// step out of `at`; -1 with errno (ELOOP: a link on the way).  `walk` is set
// once the kernel has refused openat2, and the components are then opened
// one at a time.
inline int open_beneath(int at, const std::string& relative, bool& walk) {
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (!walk) {
        // Without O_NOFOLLOW: a link as the last component is then followed,
        // so RESOLVE_NO_SYMLINKS refuses it with ELOOP like any other.
        constexpr std::uint64_t kBeneath = 0x08, kNoSymlinks = 0x04, kNoMagiclinks = 0x02;
        struct {
            std::uint64_t flags, mode, resolve;
        } how{static_cast<std::uint64_t>(kFlags & ~O_NOFOLLOW), 0, kBeneath | kNoSymlinks | kNoMagiclinks};
        const long fd = syscall(SYS_openat2, at, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
            return static_cast<int>(fd);
        }
        walk = true;
    }
    // The components split in place, each ended by its NUL.
    std::string parts(relative);
    std::replace(parts.begin(), parts.end(), '/', '\0');
    int current = at;
    for (std::size_t start = 0; start <= parts.size(); start += std::strlen(parts.c_str() + start) + 1) {
        const char* part = parts.c_str() + start;
        const int next = openat(current, part, kFlags);
        int error = errno;
        struct stat st {};
        if (next < 0 && fstatat(current, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            error = ELOOP;
        }
        if (current != at) {
            ::close(current);
        }
        if (next < 0) {
            errno = error;
            return -1;
        }
        current = next;
    }
    return current;
}

class Writer {
  public:
    Writer(const std::vector<Member>& members, const Plan& plan, TarStream& tar, std::string root)
        : members_(members), plan_(plan), tar_(tar), root_(std::move(root)),
          state_(plan.nodes().size(), kUnknown) {}

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    ~Writer() { close_dirs(); }

    // Before anything is written: what exists along the planned directories
    // must be plain directories (or nothing), and every path short enough.
    // False: the engine declines.  Runs without the interpreter lock.
    bool survey() {
        const Descriptor root(open_root());
        if (root.fd < 0 && errno != ENOENT) {
            return false;
        }
        // Parents come before their children: each length is its parent's
        // and its own part's.
        std::vector<std::size_t> length(plan_.nodes().size(), root_.size());
        struct stat st {};
        for (std::uint32_t n = 1; n < state_.size(); ++n) {
            const Node& node = plan_.nodes()[n];
            length[n] = length[node.parent] + 1 + node.part.size();
            if (node.part.size() > NAME_MAX || length[n] >= PATH_MAX) {
                return false;
            }
            if (root.fd < 0 || (node.parent != 0 && state_[node.parent] == kMissing)) {
                state_[n] = kMissing;
                continue;
            }
            if (node.file) {
                continue;  // an existing file fails the exclusive creation, as the host's open does
            }
            plan_.path(n, relative_);
            const bool found = fstatat(root.fd, relative_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (found ? !S_ISDIR(st.st_mode) : errno != ENOENT) {
                return false;
            }
            state_[n] = found ? kExists : kMissing;
        }
        return true;
    }

    // After os.makedirs(root): every planned entry.  False with an
    // exception set.
    bool write() {
        root_dir_.fd = open_root();
        if (root_dir_.fd < 0) {
            return raise_errno(errno, 0, true);
        }
        root_ascii_ = ascii(root_);
        dir_fd_.assign(plan_.nodes().size(), kNoFd);
        children_.assign(plan_.nodes().size(), 0);
        for (std::uint32_t n = 1; n < plan_.nodes().size(); ++n) {
            ++children_[plan_.nodes()[n].parent];
        }
        struct rlimit limit {};
        const bool limited = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
        max_dirs_ = limited ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 8, kMaxDirFds)) : kMaxDirFds;
        tar_.rewind();
        for (const Planned& p : plan_.planned()) {
            if (!entry(p)) {
                return false;
            }
        }
        return true;
    }

  private:
    enum : signed char { kUnknown, kMissing, kExists };
    enum class Op : unsigned char { kMkdir, kFile };
    struct Failure {
        std::uint32_t node;
        std::size_t member;  // the entry the step is for
        int error = 0;
        bool named = false;      // the errno names the node's path
        bool created = false;    // the node's file was created
        bool interrupted = false;
        const char* refusal = nullptr;  // a refusal naming the member
    };
    static constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    static constexpr int kMaxDirFds = 128;
    static constexpr int kNoFd = -1;

    // The root as the host's realpath gave it, opened with no link followed
    // at any component; -1 with errno.  Past a loop of links realpath leaves
    // the rest of a path unresolved, and a link there, or one another process
    // puts on the way later, would be followed by a plain open, where the
    // host's steps compare each parent's realpath with the root.
    int open_root() {
        const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int fd = top < 0 || root_.size() < 2 || root_[0] != '/'
                           ? open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : open_beneath(top, root_.substr(1), walk_);
        const int error = errno;
        if (top >= 0) {
            ::close(top);
        }
        errno = error;
        return fd;
    }

    // The host's path of a node, the root joined with its parts, into
    // `full_`.
    void full_path(std::uint32_t node) {
        full_.assign(root_);
        relative_.clear();
        if (node != 0) {
            if (full_.empty() || full_.back() != '/') {
                full_ += '/';
            }
            plan_.path(node, relative_);
            full_ += relative_;
        }
    }

    // The path in `full_` as the str the host's call is given.
    Ref decoded() const {
        return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(full_.data(), static_cast<Py_ssize_t>(full_.size())));
    }

    // The host call's event on the node's path, its first argument.  An
    // ASCII path decodes to the same str under every file system encoding,
    // so it is given as a C string (`plain`): the str is then built only
    // when a hook is installed.  Any other path is given decoded (`format`).
    template <typename... Args>
    bool audit(const char* event, const char* plain, const char* format, std::uint32_t node, Args... args) {
        full_path(node);
        if (root_ascii_ && ascii(relative_)) {
            return PySys_Audit(event, plain, full_.c_str(), args...) == 0;
        }
        Ref path = decoded();
        return path && PySys_Audit(event, format, path.get(), args...) == 0;
    }

    bool audit_mkdir(std::uint32_t node) { return audit("os.mkdir", "sii", "Oii", node, 0777, -1); }

    // os.makedirs(<node>, exist_ok=True): the event of each directory it
    // would create, top down, or the one of the existing directory.
    bool makedirs(std::uint32_t node, std::size_t member, bool target) {
        if (node == 0 || state_[node] == kExists) {
            // The host's os.makedirs(exist_ok=True) passes over an OSError
            // of its mkdir where the directory exists, a hook's included.
            if (!audit_mkdir(node)) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                    return false;
                }
                PyErr_Clear();
            }
            return true;
        }
        const std::uint32_t parent = plan_.nodes()[node].parent;
        if (parent != 0 && state_[parent] != kExists && !makedirs(parent, member, false)) {
            return false;
        }
        if (!audit_mkdir(node) || !act(Op::kMkdir, node, member, target)) {
            return false;
        }
        state_[node] = kExists;
        return true;
    }

    // One planned entry: its parents' directories, then itself.  False with
    // an exception set.
    bool entry(const Planned& p) {
        const Member& m = members_[p.member];
        if (!makedirs(plan_.nodes()[p.node].parent, p.member, false)) {
            return false;
        }
        if (m.kind == Kind::kDirectory) {
            return makedirs(p.node, p.member, true);
        }
        return audit("open", "ssi", "Osi", p.node, "x", kCreateFlags) && act(Op::kFile, p.node, p.member, true);
    }

    // The system calls of one step, announced already, with the lock
    // released; then a pending signal's exception.  `target`: the node is
    // the entry's own path.  False with an exception set.
    bool act(Op op, std::uint32_t node, std::size_t member, bool target) {
        Failure failure{node, member};
        bool done = false;
        if (!released(true, [&](PyThreadState*& thread) {
                done = op == Op::kMkdir ? make_dir(failure, target) : write_file(failure, thread);
            })) {
            failure.error = ENOMEM;
        }
        if (!done) {
            return fail(failure);
        }
        return PyErr_CheckSignals() == 0;
    }

    // A descriptor of the directory `node`, resolved beneath the destination
    // from its nearest ancestor whose descriptor is held; -1 with errno.  The
    // last one resolved is held until the next, so that a chain of
    // directories made one below the other is resolved a part at a time.
    int dir_at(std::uint32_t node) {
        if (node == 0) {
            return root_dir_.fd;
        }
        if (dir_fd_[node] >= 0) {
            return dir_fd_[node];
        }
        std::uint32_t from = plan_.nodes()[node].parent;
        while (from != 0 && dir_fd_[from] < 0) {
            from = plan_.nodes()[from].parent;
        }
        const int at = dir_at(from);  // held
        plan_.path(node, relative_, from);
        const int fd = open_beneath(at, relative_, walk_);
        if (fd < 0) {
            return freed(node) ? dir_at(node) : -1;
        }
        if (children_[node] > 1 && dirs_open_ < max_dirs_) {
            ++dirs_open_;
        } else {
            if (last_node_ != 0) {
                ::close(dir_fd_[last_node_]);
                dir_fd_[last_node_] = kNoFd;
            }
            last_node_ = node;
        }
        dir_fd_[node] = fd;
        return fd;
    }

    // Out of descriptors (EMFILE or ENFILE in errno) while directories other
    // than `node` are held: those held go, fewer are kept from now on, and
    // the call is tried again.  Once only `node` is held, the error is the
    // call's.
    bool freed(std::uint32_t node) {
        const int others = dirs_open_ + (last_node_ != 0 ? 1 : 0) - (dir_fd_[node] >= 0 ? 1 : 0);
        if ((errno != EMFILE && errno != ENFILE) || others == 0) {
            return false;
        }
        close_dirs();
        return true;
    }

    void close_dirs() {
        max_dirs_ = dirs_open_ / 2;
        for (int& fd : dir_fd_) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = kNoFd;
        }
        dirs_open_ = 0;
        last_node_ = 0;
    }

    // The directory of the failed step's node could not be resolved: a link on the
    // way is the host's refusal of an entry whose path leaves the
    // destination, anything else the errno of that directory.
    bool unresolved(Failure& failure) {
        if (errno == ELOOP || errno == EXDEV) {
            failure.refusal = texts::kLeaves;
        } else {
            failure.error = errno;
            failure.node = plan_.nodes()[failure.node].parent;
            failure.named = true;
        }
        return false;
    }

    // One directory of os.makedirs: made in its parent, or there already as
    // a directory (a link there is refused).
    bool make_dir(Failure& failure, bool target) {
        const Node& n = plan_.nodes()[failure.node];
        const int at = dir_at(n.parent);
        if (at < 0) {
            return unresolved(failure);
        }
        relative_.assign(n.part);
        bool made = mkdirat(at, relative_.c_str(), 0777) == 0;
        int error = errno;
        struct stat st {};
        if (!made && error == EEXIST && fstatat(at, relative_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            made = S_ISDIR(st.st_mode);
            if (S_ISLNK(st.st_mode)) {
                failure.refusal = target ? texts::kLink : texts::kLeaves;
            }
        }
        if (!made && failure.refusal == nullptr) {
            failure.error = error;
            failure.named = true;
        }
        return made;
    }

    // The file's exclusive creation in its directory; -1 with `failure` set.
    int create(Failure& failure) {
        const Node& n = plan_.nodes()[failure.node];
        const int at = dir_at(n.parent);
        if (at < 0) {
            unresolved(failure);
            return -1;
        }
        relative_.assign(n.part);
        const int fd = openat(at, relative_.c_str(), kCreateFlags | O_NOFOLLOW, 0666);
        if (fd < 0 && freed(n.parent)) {
            return create(failure);
        }
        if (fd < 0) {
            failure.error = errno;
            failure.named = true;
        }
        return fd;
    }

    bool put(int fd, const std::uint8_t* data, std::size_t size, Failure& failure) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t wrote = ::write(fd, data + done, size - done);
            if (wrote < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failure.error = errno;
                return false;
            }
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    bool write_file(Failure& failure, PyThreadState*& thread) {
        const Member& m = members_[failure.member];
        const int fd = create(failure);
        if (fd < 0) {
            return false;
        }
        failure.created = true;
        const auto* kept = reinterpret_cast<const std::uint8_t*>(m.content.data());
        if (m.kept ? !put(fd, kept, m.content.size(), failure) : m.size > 0 && !copy_data(fd, m, failure, thread)) {
            ::close(fd);
            return false;
        }
        if (::close(fd) != 0) {
            failure.error = errno;
            return false;
        }
        failure.created = false;
        return true;
    }

    // The member's data from the stream (inflated a second time).  A write's
    // error or a signal stops the copy with `failure` set; a stream that
    // ends or fails first is not the archive indexed.
    bool copy_data(int fd, const Member& m, Failure& failure, PyThreadState*& thread) {
        std::uint64_t since_check = 0;
        const auto each = [&](const std::uint8_t* data, std::size_t size) {
            if (!put(fd, data, size, failure)) {
                return false;
            }
            since_check += size;
            if (since_check >= kCheckEvery) {
                since_check = 0;
                failure.interrupted = !checkpoint(thread);
            }
            return !failure.interrupted;
        };
        const bool copied = tar_.skip(m.data - tar_.position()) && tar_.take(static_cast<std::uint64_t>(m.size), each);
        if (!copied && failure.error == 0 && !failure.interrupted) {
            failure.refusal = texts::kMismatch;
        }
        return copied;
    }

    // The OSError of `error`, with the node's path as its filename when
    // the errno names it.
    bool raise_errno(int error, std::uint32_t node, bool named) {
        Ref path;
        if (named) {
            full_path(node);
            path = decoded();
            if (!path) {
                return false;
            }
        }
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
        return false;
    }

    // The failure's exception, after the partly written file (if any) is
    // removed as the host's clean-up removes it.
    bool fail(const Failure& failure) {
        if (failure.interrupted) {
            // The signal's exception is set already.
        } else if (failure.refusal != nullptr) {
            raise_rejection(failure.refusal, members_[failure.member].name);
        } else {
            raise_errno(failure.error, failure.node, failure.named);
        }
        if (!failure.created) {
            return false;
        }
        // As in the host's except clause: an error of the removal has the
        // failure as its __context__.
        Handling handling;
        if (!audit("os.remove", "si", "Oi", failure.node, -1)) {
            return false;
        }
        const int at = dir_at(plan_.nodes()[failure.node].parent);
        relative_.assign(plan_.nodes()[failure.node].part);
        const int removed = at < 0 ? -1 : unlinkat(at, relative_.c_str(), 0);
        const int error = errno;
        return removed != 0 ? raise_errno(error, failure.node, true) : handling.reraise();
    }

    const std::vector<Member>& members_;
    const Plan& plan_;
    TarStream& tar_;
    std::string root_;
    std::vector<signed char> state_;
    std::vector<int> dir_fd_;  // by node: a descriptor held, or kNoFd
    std::vector<std::uint32_t> children_;  // by node: the nodes planned in it
    bool walk_ = false;  // openat2 refused: components are opened one at a time
    std::uint32_t last_node_ = 0;  // the directory last resolved, held until the next, or 0
    int dirs_open_ = 0;            // the descriptors kept besides last_node_'s
    int max_dirs_ = 0;
    std::string relative_;  // a node's path below the destination
    std::string full_;      // the host's path of a node
    bool root_ascii_ = false;
    Descriptor root_dir_;
};

}  // namespace native
}  // namespace
}  // namespace korvex
