// The native engine's writer: the plan written relative to a descriptor of
// the destination (mkdirat, openat with O_EXCL|O_NOFOLLOW, write, close),
// with the audit events the host's os.makedirs and open would raise, with
// the same arguments, and the host's OSErrors from errno.
//
// The events of a batch of entries are raised with the interpreter lock
// held; its system calls and member data then run with the lock released,
// so that threads extracting other archives go on meanwhile.  Signals are
// looked at between batches and every few MiB of data.
//
// A file whose directory receives more than one file is created relative
// to a descriptor of that directory, opened once (O_PATH, no following of
// links) and kept for the rest of the call, so that the kernel does not walk
// the whole path again for every file.  A limited number are kept (an
// eighth of the process's descriptor limit at most); when one cannot be
// opened, or descriptors run out, the path below the destination is used.
#pragma once

#include "korvex_native.hpp"
#include "plan.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <string>
#include <vector>

namespace korvex {
namespace {
namespace native {

class Writer {
  public:
    Writer(const std::vector<Member>& members, const Plan& plan, TarStream& tar, std::string root)
        : members_(members), plan_(plan), tar_(tar), root_(std::move(root)),
          state_(plan.nodes().size(), kUnknown) {}

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    ~Writer() {
        close_dirs();
        if (root_fd_ >= 0) {
            ::close(root_fd_);
        }
    }

    // Before anything is written: what exists along the planned directories
    // must be plain directories (or nothing), and every path short enough.
    // False: the engine declines.  Runs without the interpreter lock.
    bool survey() {
        // Parents come before their children: each length is its parent's
        // and its own part's.
        std::vector<std::size_t> length(plan_.nodes().size(), root_.size());
        for (std::uint32_t n = 1; n < plan_.nodes().size(); ++n) {
            const Node& node = plan_.nodes()[n];
            length[n] = length[node.parent] + 1 + node.length;
            if (node.length > NAME_MAX || length[n] >= PATH_MAX) {
                return false;
            }
        }
        struct stat st {};
        if (stat(root_.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            for (std::uint32_t n = 1; n < state_.size(); ++n) {
                state_[n] = kMissing;
            }
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            return false;
        }
        const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool plain = true;
        for (std::uint32_t n = 1; n < state_.size() && plain; ++n) {
            const Node& node = plan_.nodes()[n];
            if (node.parent != 0 && state_[node.parent] == kMissing) {
                state_[n] = kMissing;
                continue;
            }
            if (node.file) {
                continue;  // an existing file fails the exclusive creation, as the host's open does
            }
            plan_.path(n, relative_);
            if (fstatat(fd, relative_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                plain = errno == ENOENT;
                state_[n] = kMissing;
            } else {
                plain = S_ISDIR(st.st_mode);
                state_[n] = kExists;
            }
        }
        ::close(fd);
        return plain;
    }

    // After os.makedirs(root): every planned entry.  False with an
    // exception set.
    bool write() {
        root_fd_ = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) {
            return raise_errno(errno, 0, true);
        }
        root_ascii_ = ascii(root_);
        dir_fd_.assign(plan_.nodes().size(), kNoFd);
        files_in_.assign(plan_.nodes().size(), 0);
        for (const Planned& p : plan_.planned()) {
            if (plan_.nodes()[p.node].file) {
                ++files_in_[plan_.nodes()[p.node].parent];
            }
        }
        struct rlimit limit {};
        max_dirs_ = kMaxDirFds;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur / 8 < static_cast<rlim_t>(max_dirs_)) {
            max_dirs_ = static_cast<int>(limit.rlim_cur / 8);
        }
        tar_.rewind();
        const std::vector<Planned>& planned = plan_.planned();
        std::size_t next = 0;
        while (next < planned.size()) {
            ops_.clear();
            std::uint64_t data = 0;
            Ref refused;  // an audit hook's exception: the steps announced before it are still taken
            while (next < planned.size() && ops_.size() < kBatchOps && data < kBatchBytes) {
                if (!announce(planned[next])) {
                    refused = take_error();
                    break;
                }
                data += static_cast<std::uint64_t>(members_[planned[next].member].size);
                ++next;
            }
            Failure failure;
            PyThreadState* thread = PyEval_SaveThread();
            try {
                run_batch(failure, thread);
            } catch (const std::bad_alloc&) {
                failure.error = ENOMEM;  // caught with the lock released
            }
            PyEval_RestoreThread(thread);
            if (failure.error != 0 || failure.interrupted || failure.mismatch) {
                return fail(failure);
            }
            if (refused) {
                restore_error(std::move(refused));
                return false;
            }
            if (PyErr_CheckSignals() != 0) {
                return false;
            }
        }
        return true;
    }

  private:
    enum : signed char { kUnknown, kMissing, kExists };
    enum class Op : unsigned char { kMkdir, kFile };
    struct Step {
        Op op;
        std::uint32_t node;
        std::size_t member;
    };
    struct Failure {
        int error = 0;
        std::uint32_t node = 0;
        bool named = false;      // the errno names the node's path
        bool created = false;    // the node's file was created
        bool interrupted = false;
        bool mismatch = false;   // the archive did not give the data again
        std::size_t member = 0;
    };
    static constexpr std::size_t kBatchOps = 256;
    static constexpr std::uint64_t kBatchBytes = 8u << 20;
    static constexpr std::uint64_t kCheckEvery = 8u << 20;
    static constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    static constexpr int kMaxDirFds = 128;
    static constexpr int kNoFd = -1;
    static constexpr int kFailed = -2;

    static bool ascii(const std::string& text) {
        for (const char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return false;
            }
        }
        return true;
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

    Ref host_path(std::uint32_t node) {
        full_path(node);
        return decoded();
    }

    // Whether the path in `full_` is ASCII.  An ASCII path decodes to the
    // same str under every file system encoding, so the audit events take
    // it as a C string: the str is then built only when a hook is installed.
    bool plain_path() const { return root_ascii_ && ascii(relative_); }

    bool audit_mkdir(std::uint32_t node) {
        full_path(node);
        if (plain_path()) {
            return PySys_Audit("os.mkdir", "sii", full_.c_str(), 0777, -1) == 0;
        }
        Ref path = decoded();
        return path && PySys_Audit("os.mkdir", "Oii", path.get(), 0777, -1) == 0;
    }

    bool audit_open(std::uint32_t node) {
        full_path(node);
        if (plain_path()) {
            return PySys_Audit("open", "ssi", full_.c_str(), "x", kCreateFlags) == 0;
        }
        Ref path = decoded();
        return path && PySys_Audit("open", "Osi", path.get(), "x", kCreateFlags) == 0;
    }

    // os.makedirs(<node>, exist_ok=True): the event of each directory it
    // would create, top down, or the one of the existing directory.
    bool makedirs(std::uint32_t node) {
        if (node == 0 || state_[node] == kExists) {
            return audit_mkdir(node);
        }
        std::vector<std::uint32_t> chain;
        for (std::uint32_t up = node; up != 0 && state_[up] != kExists; up = plan_.nodes()[up].parent) {
            chain.push_back(up);
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!audit_mkdir(*it)) {
                return false;
            }
            state_[*it] = kExists;
            ops_.push_back(Step{Op::kMkdir, *it, 0});
        }
        return true;
    }

    bool announce(const Planned& p) {
        const Member& m = members_[p.member];
        if (!makedirs(plan_.nodes()[p.node].parent)) {
            return false;
        }
        if (m.kind == Kind::kDirectory) {
            return makedirs(p.node);
        }
        if (!audit_open(p.node)) {
            return false;
        }
        ops_.push_back(Step{Op::kFile, p.node, p.member});
        return true;
    }

    // With the lock released: gets it back to look at signals.
    static bool checkpoint(PyThreadState*& thread) {
        PyEval_RestoreThread(thread);
        const bool go_on = PyErr_CheckSignals() == 0;
        thread = PyEval_SaveThread();
        return go_on;
    }

    void run_batch(Failure& failure, PyThreadState*& thread) {
        for (const Step& step : ops_) {
            failure.node = step.node;
            if (step.op == Op::kMkdir) {
                plan_.path(step.node, relative_);
                if (mkdirat(root_fd_, relative_.c_str(), 0777) != 0) {
                    struct stat st {};
                    if (errno != EEXIST || fstatat(root_fd_, relative_.c_str(), &st, 0) != 0 ||
                        !S_ISDIR(st.st_mode)) {
                        failure.error = errno == 0 ? EEXIST : errno;
                        failure.named = true;
                        return;
                    }
                }
                continue;
            }
            failure.member = step.member;
            if (!write_file(step, failure, thread)) {
                return;
            }
        }
    }

    // A descriptor of the directory `node`, kept for the rest of the call,
    // or -1: the path from the destination is then used.
    int dir_fd(std::uint32_t node) {
        int& fd = dir_fd_[node];
        if (fd == kNoFd) {
            fd = kFailed;
            if (dirs_open_ < max_dirs_) {
                plan_.path(node, relative_);
                fd = openat(root_fd_, relative_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    ++dirs_open_;
                } else {
                    fd = kFailed;
                }
            }
        }
        return fd >= 0 ? fd : -1;
    }

    void close_dirs() {
        for (int& fd : dir_fd_) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = kFailed;
        }
        dirs_open_ = 0;
    }

    // The file's exclusive creation: relative to its directory's descriptor
    // when the directory receives more than one file, else by its path below
    // the destination.
    int create(std::uint32_t node) {
        const Node& n = plan_.nodes()[node];
        if (n.parent != 0 && files_in_[n.parent] > 1) {
            const int at = dir_fd(n.parent);
            if (at >= 0) {
                relative_.assign(plan_.spelling(n));
                const int fd = openat(at, relative_.c_str(), kCreateFlags | O_NOFOLLOW, 0666);
                if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) {
                    return fd;
                }
                // Out of descriptors: those kept go, and the path is used.
                close_dirs();
            }
        }
        plan_.path(node, relative_);
        return openat(root_fd_, relative_.c_str(), kCreateFlags | O_NOFOLLOW, 0666);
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

    bool write_file(const Step& step, Failure& failure, PyThreadState*& thread) {
        const Member& m = members_[step.member];
        const int fd = create(step.node);
        if (fd < 0) {
            failure.error = errno;
            failure.named = true;
            return false;
        }
        failure.created = true;
        if (m.kept) {
            if (!put(fd, reinterpret_cast<const std::uint8_t*>(m.content.data()), m.content.size(), failure)) {
                ::close(fd);
                return false;
            }
        } else if (m.size > 0) {
            if (!copy_data(fd, m, failure, thread)) {
                ::close(fd);
                return false;
            }
        }
        if (::close(fd) != 0) {
            failure.error = errno;
            return false;
        }
        failure.created = false;
        return true;
    }

    // The member's data from the stream (inflated a second time).
    bool copy_data(int fd, const Member& m, Failure& failure, PyThreadState*& thread) {
        if (!tar_.skip(m.data - tar_.position())) {
            failure.mismatch = true;
            return false;
        }
        std::uint64_t left = static_cast<std::uint64_t>(m.size);
        std::uint64_t since_check = 0;
        while (left > 0) {
            const std::size_t want = left < (1u << 20) ? static_cast<std::size_t>(left) : (1u << 20);
            if (!tar_.need(1)) {
                failure.mismatch = true;
                return false;
            }
            const std::size_t step_size = tar_.held() < want ? tar_.held() : want;
            if (!put(fd, tar_.data(), step_size, failure)) {
                return false;
            }
            tar_.consume(step_size);
            left -= step_size;
            since_check += step_size;
            if (since_check >= kCheckEvery) {
                since_check = 0;
                if (!checkpoint(thread)) {
                    failure.interrupted = true;
                    return false;
                }
            }
        }
        return true;
    }

    bool raise_errno(int error, std::uint32_t node, bool named) {
        errno = error;
        if (!named) {
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        Ref path = host_path(node);
        if (path) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.get());
        }
        return false;
    }

    // The failure's exception, after the partly written file (if any) is
    // removed as the host's clean-up removes it.
    bool fail(const Failure& failure) {
        if (failure.interrupted) {
            // The signal's exception is set already.
        } else if (failure.mismatch) {
            Ref name = Ref::steal(PyUnicode_DecodeUTF8(members_[failure.member].name.data(),
                                                       static_cast<Py_ssize_t>(members_[failure.member].name.size()),
                                                       "surrogateescape"));
            Ref quoted = name ? Ref::steal(PyObject_Repr(name.get())) : Ref();
            if (quoted) {
                PyErr_Format(PyExc_ValueError, "Archive member size mismatch: %U", quoted.get());
            }
        } else {
            raise_errno(failure.error, failure.node, failure.named);
        }
        if (!failure.created) {
            return false;
        }
        Ref error = take_error();
        Ref path = host_path(failure.node);
        if (!path || PySys_Audit("os.remove", "Oi", path.get(), -1) != 0) {
            return false;
        }
        plan_.path(failure.node, relative_);
        if (unlinkat(root_fd_, relative_.c_str(), 0) != 0) {
            return raise_errno(errno, failure.node, true);
        }
        restore_error(std::move(error));
        return false;
    }

    const std::vector<Member>& members_;
    const Plan& plan_;
    TarStream& tar_;
    std::string root_;
    std::vector<signed char> state_;
    std::vector<Step> ops_;
    std::vector<int> dir_fd_;  // by node: a descriptor kept, kNoFd or kFailed
    std::vector<std::uint32_t> files_in_;  // by node: the files planned in it
    int dirs_open_ = 0;
    int max_dirs_ = 0;
    std::string relative_;  // a node's path below the destination
    std::string full_;      // the host's path of a node
    bool root_ascii_ = false;
    int root_fd_ = -1;
};

}  // namespace native
}  // namespace
}  // namespace korvex
