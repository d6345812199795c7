// The header-chain reader of both passes over the inflated tar stream: each
// header block read once, decoded, and the body of an extended header when
// its walk asks for it, every byte charged to the header guard
// (tar_guard.hpp) as the tar reader would read it.  Its two walks: the
// native engine's index (native/tar_index.hpp) and the proof pass's (proof.hpp).
// A walk runs with the interpreter lock released (released()); every 8 MiB
// of output a pending signal (KeyboardInterrupt) ends it.
#pragma once

#include "korvex_native.hpp"
#include "common.hpp"
#include "gzip_reader.hpp"

#include <unistd.h>

#include <cstdint>
#include <new>

namespace korvex {
namespace {
namespace native {

enum class Pass { kDone, kRejected, kDeclined, kNoMemory, kReadError, kInterrupted };

// The output between two looks at signals.
constexpr std::uint64_t kCheckEvery = 8u << 20;

// `work(thread)`, with the interpreter lock released when `release` (its
// state in `thread`, for the checkpoints); false when an allocation in it
// fails, caught here as no C++ exception may leave with the lock released.
template <typename Work>
bool released(bool release, Work&& work) {
    PyThreadState* thread = release ? PyEval_SaveThread() : nullptr;
    bool allocated = true;
    try {
        work(thread);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (thread != nullptr) {
        PyEval_RestoreThread(thread);
    }
    return allocated;
}

// An owned descriptor, closed at the end of its scope.
class Descriptor {
  public:
    explicit Descriptor(int owned = -1) : fd(owned) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd;
};

// After a pass that ended with kNoMemory or kInterrupted: true, with its
// exception set (the signal's is set already).
inline bool raised(Pass pass) {
    if (pass == Pass::kNoMemory) {
        PyErr_NoMemory();
    }
    return pass == Pass::kNoMemory || pass == Pass::kInterrupted;
}

class HeaderReader {
  public:
    explicit HeaderReader(TarStream& tar) : tar_(tar) {}

    // Runs `walk` with the interpreter lock released; a failed allocation
    // in it is kNoMemory.
    template <typename Walk>
    Pass released(Walk&& walk) {
        Pass pass = Pass::kNoMemory;
        native::released(true, [&](PyThreadState*& thread) {
            thread_ = &thread;
            pass = walk();
        });
        return pass;
    }

    // The next header block (`held` false: the data ends first).
    Pass next(tar_guard::Header& h, bool& held) {
        if (!tick()) {
            return Pass::kInterrupted;
        }
        const std::uint64_t at = tar_.position();
        held = tar_.need(512);
        h = held ? tar_guard::decode(tar_.data()) : tar_guard::Header();
        h.at = at;
        if (!held) {
            return Pass::kDone;
        }
        tar_.consume(512);
        return judged(guard_.header(static_cast<std::int64_t>(at), h));
    }

    // The body of the extended header `h`, its PAX records handed to
    // `visit`: `data` points at it, padded to whole blocks, or is null when
    // the data ends first.  With `partial`, the part of a body that there is
    // is still judged, as the reader parses it up to the cut.
    template <typename Visit>
    Pass body(const tar_guard::Header& h, bool partial, const std::uint8_t*& data, Visit&& visit) {
        const std::int64_t at = static_cast<std::int64_t>(tar_.position());
        const std::size_t padded = static_cast<std::size_t>(tar_guard::blocked(h.size));
        data = nullptr;
        const bool held = tar_.need(padded);
        if (!held && !partial) {
            return Pass::kDone;
        }
        const std::size_t got = held ? padded : std::min(padded, tar_.held());
        const Pass pass = judged(guard_.body(at, h, tar_.data(), static_cast<std::int64_t>(got), visit));
        if (pass == Pass::kDone && held) {
            data = tar_.data();
            tar_.consume(padded);
        }
        return pass;
    }

    // The extension blocks that follow an old GNU sparse header when
    // `extended` (`held` false: the data ends first).
    Pass sparse_blocks(bool extended, bool& held) {
        for (held = true; extended; tar_.consume(512)) {
            held = tar_.need(512);
            if (!held) {
                return Pass::kDone;
            }
            if (guard_.sparse_block() != tar_guard::Verdict::kOk) {
                return judged(tar_guard::Verdict::kTooLarge);
            }
            extended = tar_.data()[504] != 0;
        }
        return Pass::kDone;
    }

    // Passes over `n` bytes, looking at signals between stretches.
    Pass skip(std::uint64_t n) {
        while (n > 0) {
            if (!tick()) {
                return Pass::kInterrupted;
            }
            const std::uint64_t step = n < kCheckEvery ? n : kCheckEvery;
            if (!tar_.skip(step)) {
                return stream_failure();
            }
            n -= step;
        }
        return Pass::kDone;
    }

    // Whatever the tar holds, the whole gzip stream must be sound: it is
    // read to its end.
    Pass drain() {
        const Pass pass = skip(UINT64_MAX);
        return ended() ? Pass::kDone : pass;
    }

    Pass stream_failure() const {
        switch (tar_.status()) {
            case GzipReader::Status::kNoMemory:
                return Pass::kNoMemory;
            case GzipReader::Status::kReadError:
                return Pass::kReadError;
            default:
                return Pass::kDeclined;
        }
    }

    bool ended() const { return tar_.status() == GzipReader::Status::kEnd; }
    TarStream& stream() { return tar_; }

    // The guard's refusal, after kRejected from it.
    tar_guard::Verdict verdict() const { return verdict_; }

  private:
    Pass judged(tar_guard::Verdict verdict) {
        if (verdict == tar_guard::Verdict::kOk) {
            return Pass::kDone;
        }
        verdict_ = verdict;
        return Pass::kRejected;
    }

    bool tick() {
        if (tar_.inflated() < next_check_) {
            return true;
        }
        next_check_ = tar_.inflated() + kCheckEvery;
        return korvex::checkpoint(*thread_);
    }

    TarStream& tar_;
    tar_guard::Guard guard_;
    tar_guard::Verdict verdict_ = tar_guard::Verdict::kOk;
    PyThreadState** thread_ = nullptr;  // the state released()'s work holds
    std::uint64_t next_check_ = kCheckEvery;
};

}  // namespace native
}  // namespace
}  // namespace korvex
