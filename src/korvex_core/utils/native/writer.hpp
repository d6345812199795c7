// The native engine's writer: the plan written relative to a descriptor of
// the destination (mkdirat, openat with O_EXCL|O_NOFOLLOW, write, close),
// with the audit events the host's os.makedirs and open would raise, with
// the same arguments, and the host's OSErrors from errno.
//
// The events of a batch of entries are raised with the interpreter lock
// held; its system calls and member data then run with the lock released,
// so that threads extracting other archives go on meanwhile.  Signals are
// looked at between batches and every few MiB of data.
#pragma once

#include "korvex_native.hpp"
#include "plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
            if (fstatat(fd, plan_.path(n).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
            run_batch(failure, thread);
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

    // The host's path of a node: the root joined with its parts.
    Ref host_path(std::uint32_t node) const {
        std::string full = root_;
        if (node != 0) {
            if (full.empty() || full.back() != '/') {
                full += '/';
            }
            full += plan_.path(node);
        }
        return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(full.data(), static_cast<Py_ssize_t>(full.size())));
    }

    bool audit_mkdir(std::uint32_t node) const {
        Ref path = host_path(node);
        return path && PySys_Audit("os.mkdir", "Oii", path.get(), 0777, -1) == 0;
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
        Ref path = host_path(p.node);
        if (!path || PySys_Audit("open", "Osi", path.get(), "x", kCreateFlags) != 0) {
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
                if (mkdirat(root_fd_, plan_.path(step.node).c_str(), 0777) != 0) {
                    struct stat st {};
                    if (errno != EEXIST || fstatat(root_fd_, plan_.path(step.node).c_str(), &st, 0) != 0 ||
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

    bool write_file(const Step& step, Failure& failure, PyThreadState*& thread) {
        const Member& m = members_[step.member];
        // By its path below the destination, whose directories are the ones
        // looked at or made here: one call a file.
        const int fd = openat(root_fd_, plan_.path(step.node).c_str(), kCreateFlags | O_NOFOLLOW, 0666);
        if (fd < 0) {
            failure.error = errno;
            failure.named = true;
            return false;
        }
        failure.created = true;
        bool ok = tar_.skip(m.data - tar_.position());
        std::uint64_t left = static_cast<std::uint64_t>(m.size);
        std::uint64_t since_check = 0;
        while (ok && left > 0) {
            const std::size_t want = left < (1u << 20) ? static_cast<std::size_t>(left) : (1u << 20);
            if (!tar_.need(1)) {
                ok = false;
                break;
            }
            const std::size_t step_size = tar_.held() < want ? tar_.held() : want;
            const std::uint8_t* data = tar_.data();
            std::size_t done = 0;
            while (done < step_size) {
                const ssize_t put = ::write(fd, data + done, step_size - done);
                if (put < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    failure.error = errno;
                    ::close(fd);
                    return false;
                }
                done += static_cast<std::size_t>(put);
            }
            tar_.consume(step_size);
            left -= step_size;
            since_check += step_size;
            if (since_check >= kCheckEvery) {
                since_check = 0;
                if (!checkpoint(thread)) {
                    failure.interrupted = true;
                    ::close(fd);
                    return false;
                }
            }
        }
        if (!ok) {
            failure.mismatch = true;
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

    bool raise_errno(int error, std::uint32_t node, bool named) const {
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
        if (unlinkat(root_fd_, plan_.path(failure.node).c_str(), 0) != 0) {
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
    int root_fd_ = -1;
};

}  // namespace native
}  // namespace
}  // namespace korvex
