// The proof pass: one native pass over the archive before the tar reader
// opens it, in either engine.  It inflates the whole gzip stream (every
// member's CRC-32 and length checked), walks the tar headers in it as the
// standard library's tar reader walks them during its index, and runs the
// header guard (tar_guard.hpp) on every header byte that reader would read.
//
// So, whoever reads the archive afterwards and whatever watches the call:
// - an archive whose headers exceed the guard's bounds, or whose PAX body
//   is malformed, is refused before any reader parses a header;
// - a gzip fault anywhere in the stream is known before the index, and one
//   the reader's index does not meet (a wrong CRC or length, damage after
//   the tar's end) is raised by the caller once the index is done, before
//   anything is written.
//
// The walk follows the reader's rules: a header block, the bodies of the
// extended headers that precede a member (PAX `x`, `g`, `X`, GNU `L`, `K`),
// the extension blocks of an old GNU sparse member, and the member's data
// skipped in whole blocks (for regular files and unknown types; a PAX size
// record of the member's own extended header replaces the header's size).
// It stops where that reader's index ends (a zero block, a block that is not
// a valid header, the end of the data) and also where it would have to model
// GNU sparse maps given in PAX records; the rest is still inflated.
//
// Plain C++ over the gzip reader (native/gzip_reader.hpp, lenient) and
// tar_guard.hpp, run without the
// interpreter lock in batches; between batches a pending signal
// (KeyboardInterrupt) ends the pass.
#pragma once

#include "korvex_native.hpp"
#include "native/gzip_reader.hpp"
#include "tar_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace korvex {
namespace {
namespace proof {

enum class Outcome {
    kSkipped,  // the input is not one the pass reads (the reader decides alone)
    kClean,    // every gzip member is sound; the headers are within bounds
    kRefused,  // the guard refused a header: `verdict`
    kFault,    // the gzip stream has a fault: `fault`
};

struct Result {
    Outcome outcome = Outcome::kSkipped;
    tar_guard::Verdict verdict = tar_guard::Verdict::kOk;
    native::Fault fault = native::Fault::kOther;
};

// The refusal of the guard, raised as ValueError.
inline void raise_refusal(tar_guard::Verdict verdict) {
    PyErr_SetString(PyExc_ValueError, verdict == tar_guard::Verdict::kTooLarge
                                          ? "Archive header exceeds size limit"
                                          : "Archive has a malformed extended header");
}

// A gzip fault the tar reader's index did not meet: gzip.BadGzipFile, with
// a message of this module's own.
inline void raise_fault(native::Fault fault) {
    const char* message = "Archive gzip data is damaged";
    switch (fault) {
        case native::Fault::kCrc:
            message = "Archive gzip member fails its CRC-32 check";
            break;
        case native::Fault::kLength:
            message = "Archive gzip member's length does not match its data";
            break;
        case native::Fault::kCut:
            message = "Archive gzip data ends before its member does";
            break;
        case native::Fault::kOther:
            break;
    }
    Ref gzip = import_module("gzip");
    Ref type = gzip ? Ref::steal(PyObject_GetAttrString(gzip.get(), "BadGzipFile")) : Ref();
    if (type) {
        PyErr_SetString(type.get(), message);
    }
}

constexpr std::size_t kWindow = std::size_t{4} << 20;  // holds any body the guard lets through
constexpr std::int64_t kBatch = std::int64_t{16} << 20;  // output inflated between signal checks
constexpr std::size_t kStep = std::size_t{256} << 10;     // output inflated per read, at most

// How a read left the stream.
enum class Produced { kMore, kEnd, kAnomaly, kNoMemory };

// The decompressed stream, from its start: a window of it held in memory.
class Window {
  public:
    explicit Window(native::GzipReader& reader) : reader_(reader) {}

    bool allocate() {
        buffer_.reset(new (std::nothrow) std::uint8_t[kWindow]);
        return bool(buffer_);
    }

    // Makes [pos, pos + n) held (n <= kWindow), as far as the stream goes;
    // the bytes held from `pos` on (at most n).  Bytes before `pos` are let
    // go.  Stops early when a batch of output is done (`paused`).
    std::int64_t need(std::int64_t pos, std::int64_t n, bool& paused) {
        paused = false;
        n = std::min(n, static_cast<std::int64_t>(kWindow));
        if (pos > start_ + static_cast<std::int64_t>(held_)) {
            // Skipped: nothing before `pos` is kept.
            discard_all();
            while (!stopped() && start_ + static_cast<std::int64_t>(held_) < pos) {
                if (batch_done()) {
                    paused = true;
                    return 0;
                }
                produce_into(0);
                const std::int64_t end = start_ + static_cast<std::int64_t>(held_);
                if (end <= pos) {
                    start_ = end;
                    held_ = 0;
                } else {
                    const std::size_t drop = static_cast<std::size_t>(pos - start_);
                    std::memmove(buffer_.get(), buffer_.get() + drop, held_ - drop);
                    held_ -= drop;
                    start_ = pos;
                }
            }
        }
        if (pos > start_) {
            const std::size_t drop = std::min(held_, static_cast<std::size_t>(pos - start_));
            std::memmove(buffer_.get(), buffer_.get() + drop, held_ - drop);
            held_ -= drop;
            start_ += static_cast<std::int64_t>(drop);
        }
        while (!stopped() && start_ + static_cast<std::int64_t>(held_) < pos + n) {
            if (batch_done()) {
                paused = true;
                return 0;
            }
            produce_into(held_);
        }
        const std::int64_t end = start_ + static_cast<std::int64_t>(held_);
        return pos >= end ? 0 : std::min(n, end - pos);
    }

    // Inflates to the end of the stream; false when paused for a batch.
    bool drain() {
        while (!stopped()) {
            if (batch_done()) {
                return false;
            }
            discard_all();
            produce_into(0);
        }
        return true;
    }

    const std::uint8_t* at(std::int64_t pos) const { return buffer_.get() + (pos - start_); }
    bool stopped() const { return outcome_ != Produced::kMore; }
    Produced outcome() const { return outcome_; }
    void next_batch() { batch_ = 0; }

  private:
    bool batch_done() const { return batch_ >= kBatch; }

    void discard_all() {
        start_ += static_cast<std::int64_t>(held_);
        held_ = 0;
    }

    void produce_into(std::size_t at) {
        const std::size_t room = std::min(kWindow - at, kStep);
        std::size_t produced = 0;
        if (room > 0) {
            switch (reader_.read(buffer_.get() + at, room, produced)) {
                case native::GzipReader::Status::kData:
                    break;
                case native::GzipReader::Status::kEnd:
                    outcome_ = Produced::kEnd;
                    break;
                case native::GzipReader::Status::kNoMemory:
                    outcome_ = Produced::kNoMemory;
                    break;
                case native::GzipReader::Status::kFault:
                case native::GzipReader::Status::kReadError:
                    outcome_ = Produced::kAnomaly;
                    break;
            }
        }
        held_ = at + produced;
        batch_ += static_cast<std::int64_t>(produced) + 1;
    }

    native::GzipReader& reader_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::int64_t start_ = 0;  // the stream position of buffer_[0]
    std::size_t held_ = 0;
    std::int64_t batch_ = 0;
    Produced outcome_ = Produced::kMore;
};

// A PAX body's records that decide the walk: a size, and whether it speaks
// of GNU sparse maps.  False when a size record is not plain digits (the
// walk then stops: the reader's int() takes more forms than it models).
inline bool pax_fields(const std::uint8_t* data, std::int64_t size, bool& has_size, std::int64_t& value,
                       bool& sparse) {
    std::int64_t pos = 0;
    while (pos < size && data[pos] != 0) {
        std::int64_t length = 0;
        std::int64_t i = pos;
        while (i < size && data[i] >= '0' && data[i] <= '9' && length <= size) {
            length = length * 10 + (data[i] - '0');
            ++i;
        }
        if (i >= size || length <= i - pos || length > size - pos) {
            return true;  // the guard judged it well formed: not reached
        }
        const std::uint8_t* keyword = data + i + 1;
        const std::uint8_t* last = data + pos + length - 1;
        const std::uint8_t* equals = static_cast<const std::uint8_t*>(
            std::memchr(keyword, '=', static_cast<std::size_t>(last - keyword)));
        if (equals != nullptr) {
            const std::size_t key_size = static_cast<std::size_t>(equals - keyword);
            if (key_size >= 11 && std::memcmp(keyword, "GNU.sparse.", 11) == 0) {
                sparse = true;
            } else if (key_size == 4 && std::memcmp(keyword, "size", 4) == 0) {
                has_size = true;
                value = 0;
                const std::uint8_t* digit = equals + 1;
                if (digit == last) {
                    return false;
                }
                for (; digit < last; ++digit) {
                    if (*digit < '0' || *digit > '9' || value > (tar_guard::kUnbounded / 10)) {
                        return false;
                    }
                    value = value * 10 + (*digit - '0');
                }
            }
        }
        pos += length;
    }
    return true;
}

// The walk of the tar headers, one header block (or body) at a time.
class Walk {
  public:
    explicit Walk(Window& window) : window_(window) {}

    enum class Step { kMore, kDone, kPaused, kRefused };

    tar_guard::Verdict verdict() const { return verdict_; }

    Step step() {
        bool paused = false;
        const std::int64_t got = window_.need(pos_, tar_guard::kBlock, paused);
        if (paused) {
            return Step::kPaused;
        }
        if (got < tar_guard::kBlock) {
            return Step::kDone;  // the reader's index ends (or fails) here
        }
        if (!read(pos_, tar_guard::kBlock)) {
            return Step::kRefused;
        }
        const std::uint8_t* block = window_.at(pos_);
        bool zero = true;
        for (int i = 0; i < tar_guard::kBlock && zero; ++i) {
            zero = block[i] == 0;
        }
        std::int64_t size = 0;
        if (zero || !tar_guard::checksum_ok(block) || !tar_guard::octal_field(block + 124, 12, size) || size < 0) {
            return Step::kDone;
        }
        std::uint8_t type = block[156];
        const std::uint8_t* name_end = static_cast<const std::uint8_t*>(std::memchr(block, 0, 100));
        const std::int64_t name_size = name_end ? name_end - block : 100;
        if (type == 0 && name_size > 0 && block[name_size - 1] == '/') {
            type = '5';  // an old-style directory: a regular file whose name ends with "/"
        }
        pos_ += tar_guard::kBlock;
        switch (type) {
            case 'x':
            case 'X':
            case 'g':
            case 'L':
            case 'K':
                return body(type, size);
            case 'S':
                return sparse(block, size);
            default:
                return member(type, size);
        }
    }

  private:
    // A read the reader makes, through the guard.
    bool read(std::int64_t at, std::int64_t n) {
        verdict_ = guard_.before_read(at, n);
        if (verdict_ == tar_guard::Verdict::kOk) {
            verdict_ = guard_.after_read(at, window_.at(at), n);
        }
        return verdict_ == tar_guard::Verdict::kOk;
    }

    Step body(std::uint8_t type, std::int64_t size) {
        const std::int64_t padded = tar_guard::blocked(size);
        verdict_ = guard_.before_read(pos_, padded);
        if (verdict_ != tar_guard::Verdict::kOk) {
            return Step::kRefused;
        }
        bool paused = false;
        const std::int64_t got = window_.need(pos_, padded, paused);
        if (paused) {
            // Bodies are read whole: the batch goes on.
            window_.next_batch();
            return body_after_pause(type, size, padded);
        }
        return body_read(type, size, padded, got);
    }

    Step body_after_pause(std::uint8_t type, std::int64_t size, std::int64_t padded) {
        bool paused = false;
        const std::int64_t got = window_.need(pos_, padded, paused);
        return body_read(type, size, padded, got);
    }

    Step body_read(std::uint8_t type, std::int64_t size, std::int64_t padded, std::int64_t got) {
        verdict_ = guard_.after_read(pos_, window_.at(pos_), got);
        if (verdict_ != tar_guard::Verdict::kOk) {
            return Step::kRefused;
        }
        if (got < padded) {
            return Step::kDone;
        }
        if (type == 'x' || type == 'X' || type == 'g') {
            bool has_size = false;
            std::int64_t value = 0;
            bool sparse_map = false;
            if (!pax_fields(window_.at(pos_), size, has_size, value, sparse_map) || sparse_map) {
                return Step::kDone;  // not modelled: the walk ends here
            }
            if (type == 'g') {
                global_size_ = global_size_ || has_size;
                global_value_ = has_size ? value : global_value_;
            } else {
                local_ = true;
                local_size_ = local_size_ || has_size;
                local_value_ = has_size ? value : local_value_;
            }
        }
        pos_ += padded;
        return Step::kMore;
    }

    Step sparse(const std::uint8_t* block, std::int64_t size) {
        bool extended = block[482] != 0;
        while (extended) {
            bool paused = false;
            if (window_.need(pos_, tar_guard::kBlock, paused) < tar_guard::kBlock) {
                return Step::kDone;
            }
            if (!read(pos_, tar_guard::kBlock)) {
                return Step::kRefused;
            }
            extended = window_.at(pos_)[504] != 0;
            pos_ += tar_guard::kBlock;
        }
        pos_ += tar_guard::blocked(size);
        end_chain();
        return Step::kMore;
    }

    Step member(std::uint8_t type, std::int64_t size) {
        // The reader skips the data of regular files and of unknown types.
        static const char kKnown[] = "0\0" "1234567LKS";
        const bool regular = type == '0' || type == 0 || type == '7';
        const bool known = std::memchr(kKnown, type, sizeof kKnown - 1) != nullptr;
        if (local_ && (local_size_ || global_size_)) {
            size = local_size_ ? local_value_ : global_value_;
        }
        if (regular || !known) {
            pos_ += tar_guard::blocked(size);
        }
        end_chain();
        return Step::kMore;
    }

    void end_chain() {
        local_ = false;
        local_size_ = false;
    }

    Window& window_;
    tar_guard::Guard guard_;
    tar_guard::Verdict verdict_ = tar_guard::Verdict::kOk;
    std::int64_t pos_ = 0;
    bool local_ = false;       // the member's chain has its own PAX header
    bool local_size_ = false;  // ... with a size record
    std::int64_t local_value_ = 0;
    bool global_size_ = false;  // the global records in force hold a size
    std::int64_t global_value_ = 0;
};

// The whole pass over `data` (an archive in memory) or the file at `fd`.
// False with an exception set (MemoryError, or the KeyboardInterrupt of a
// signal).
inline bool run(const std::uint8_t* data, std::size_t size, int fd, Result& result) {
    native::Input input = fd >= 0 ? native::Input(fd) : native::Input(data, size);
    native::GzipReader reader(input, true);
    Window window(reader);
    if (!input.usable() || !window.allocate()) {
        PyErr_NoMemory();
        return false;
    }
    Walk walk(window);
    bool walking = true;
    bool refused = false;
    for (;;) {
        bool done = false;
        Py_BEGIN_ALLOW_THREADS
        window.next_batch();
        for (;;) {
            if (walking) {
                const Walk::Step step = walk.step();
                if (step == Walk::Step::kMore) {
                    continue;
                }
                if (step == Walk::Step::kPaused) {
                    break;
                }
                walking = false;
                refused = step == Walk::Step::kRefused;
                if (refused) {
                    done = true;
                    break;
                }
            }
            done = window.drain();
            break;
        }
        Py_END_ALLOW_THREADS
        if (done) {
            break;
        }
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
    if (refused) {
        result.outcome = Outcome::kRefused;
        result.verdict = walk.verdict();
        return true;
    }
    if (window.outcome() == Produced::kNoMemory) {
        PyErr_NoMemory();
        return false;
    }
    if (window.outcome() == Produced::kAnomaly) {
        result.outcome = Outcome::kFault;
        result.fault = reader.fault();
        return true;
    }
    result.outcome = Outcome::kClean;
    return true;
}

// The pass over an archive given as bytes (any bytes object: its own
// buffer) or as an exact str path to a regular file; anything else is
// skipped, as is a path that cannot be opened (the reader then raises its
// own error).
inline bool over(PyObject* archive, bool is_bytes, Result& result) {
    result = Result();
    if (is_bytes) {
        return run(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(archive)),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(archive)), -1, result);
    }
    Ref encoded;
    if (PyUnicode_CheckExact(archive)) {
        encoded = Ref::steal(PyUnicode_EncodeFSDefault(archive));
        if (!encoded) {
            PyErr_Clear();
            return true;
        }
    } else {
        return true;
    }
    const char* path = PyBytes_AS_STRING(encoded.get());
    if (std::strlen(path) != static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))) {
        return true;  // a NUL: the reader refuses it
    }
    // Only a regular file is read: a pipe or a device is left to the reader
    // alone.  It is not even opened: opening a pipe for reading lets a writer
    // waiting for a reader go on and write, and closing it again drops what
    // was written, so that the reader would then wait for a writer forever.
    // The open is non-blocking and checked again, in case the path was
    // swapped for a pipe meanwhile.
    int fd = -1;
    bool regular = false;
    Py_BEGIN_ALLOW_THREADS
    struct stat seen;
    if (::stat(path, &seen) == 0 && S_ISREG(seen.st_mode)) {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st;
        regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    Py_END_ALLOW_THREADS
    if (!regular) {
        if (fd >= 0) {
            ::close(fd);
        }
        return true;
    }
    const bool ok = run(nullptr, 0, fd, result);
    ::close(fd);
    return ok;
}

}  // namespace proof
}  // namespace
}  // namespace korvex
