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
// Plain C++ over the native engine's gzip reader and tar stream
// (native/gzip_reader.hpp, lenient) and tar_guard.hpp, run without the
// interpreter lock; every 16 MiB of output a pending signal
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
#include <functional>
#include <string_view>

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

constexpr std::uint64_t kCheckEvery = std::uint64_t{16} << 20;  // output inflated between signal checks

// A PAX body's records that decide the walk: a size, and whether it speaks
// of GNU sparse maps.  False when a size record is not plain digits (the
// walk then stops: the reader's int() takes more forms than it models).
inline bool pax_fields(const std::uint8_t* data, std::int64_t size, bool& has_size, std::int64_t& value,
                       bool& sparse) {
    std::int64_t pos = 0;
    std::string_view key;
    std::string_view text;
    while (tar_guard::next_record(data, size, pos, key, text)) {
        if (key.compare(0, 11, "GNU.sparse.") == 0) {
            sparse = true;
        } else if (key == "size") {
            has_size = true;
            value = 0;
            if (text.empty()) {
                return false;
            }
            for (const char digit : text) {
                if (digit < '0' || digit > '9' || value > (tar_guard::kUnbounded / 10)) {
                    return false;
                }
                value = value * 10 + (digit - '0');
            }
        }
    }
    return true;
}

// The walk of the tar headers as the reader's index walks them, one header
// block (or body) at a time, every header byte through the guard.
class Walk {
  public:
    enum class End { kDone, kRefused, kInterrupted };

    Walk(native::TarStream& tar, const std::function<bool()>& checkpoint) : tar_(tar), checkpoint_(checkpoint) {}

    tar_guard::Verdict verdict() const { return verdict_; }

    End run() {
        for (;;) {
            if (!tick()) {
                return End::kInterrupted;
            }
            const std::int64_t at = position();
            if (!tar_.need(tar_guard::kBlock)) {
                return End::kDone;  // the reader's index ends (or fails) here
            }
            const std::uint8_t* block = tar_.data();
            if (!judged(guard_.header(at, block))) {
                return End::kRefused;
            }
            bool zero = true;
            for (int i = 0; i < tar_guard::kBlock && zero; ++i) {
                zero = block[i] == 0;
            }
            std::int64_t size = 0;
            if (zero || !tar_guard::checksum_ok(block) || !tar_guard::octal_field(block + 124, 12, size) || size < 0) {
                return End::kDone;
            }
            std::uint8_t type = block[156];
            const std::uint8_t* name_end = static_cast<const std::uint8_t*>(std::memchr(block, 0, 100));
            const std::int64_t name_size = name_end ? name_end - block : 100;
            if (type == 0 && name_size > 0 && block[name_size - 1] == '/') {
                type = '5';  // an old-style directory: a regular file whose name ends with "/"
            }
            const bool extended = block[482] != 0;
            tar_.consume(tar_guard::kBlock);
            End end = End::kDone;
            bool more = false;
            if (std::memchr("xXgLK", type, 5) != nullptr) {
                more = body(type, size, end);
            } else if (type == 'S') {
                more = sparse(extended, size, end);
            } else {
                more = member(type, size, end);
            }
            if (!more) {
                return end;
            }
        }
    }

  private:
    std::int64_t position() const { return static_cast<std::int64_t>(tar_.position()); }

    bool tick() {
        if (tar_.inflated() < next_check_) {
            return true;
        }
        next_check_ = tar_.inflated() + kCheckEvery;
        return checkpoint_();
    }

    bool judged(tar_guard::Verdict verdict) {
        verdict_ = verdict;
        return verdict == tar_guard::Verdict::kOk;
    }

    // Passes over `n` bytes of member data; false where the stream ends.
    bool skip(std::int64_t n, End& end) {
        while (n > 0) {
            if (!tick()) {
                end = End::kInterrupted;
                return false;
            }
            const std::int64_t step = std::min<std::int64_t>(n, static_cast<std::int64_t>(kCheckEvery));
            if (!tar_.skip(static_cast<std::uint64_t>(step))) {
                return false;
            }
            n -= step;
        }
        return true;
    }

    bool body(std::uint8_t type, std::int64_t size, End& end) {
        const std::int64_t at = position();
        const std::int64_t padded = tar_guard::blocked(size);
        const bool whole = tar_.need(static_cast<std::size_t>(padded));
        const std::int64_t got = whole ? padded : std::min(padded, static_cast<std::int64_t>(tar_.held()));
        if (!judged(guard_.body(at, tar_.data(), got))) {
            end = End::kRefused;
            return false;
        }
        if (!whole) {
            return false;
        }
        if (type == 'x' || type == 'X' || type == 'g') {
            bool has_size = false;
            std::int64_t value = 0;
            bool sparse_map = false;
            if (!pax_fields(tar_.data(), size, has_size, value, sparse_map) || sparse_map) {
                return false;  // not modelled: the walk ends here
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
        tar_.consume(static_cast<std::size_t>(padded));
        return true;
    }

    bool sparse(bool extended, std::int64_t size, End& end) {
        while (extended) {
            if (!tar_.need(tar_guard::kBlock)) {
                return false;
            }
            if (!judged(guard_.sparse_block())) {
                end = End::kRefused;
                return false;
            }
            extended = tar_.data()[504] != 0;
            tar_.consume(tar_guard::kBlock);
        }
        local_ = local_size_ = false;
        return skip(tar_guard::blocked(size), end);
    }

    bool member(std::uint8_t type, std::int64_t size, End& end) {
        // The reader skips the data of regular files and of unknown types.
        static const char kKnown[] = "0\0" "1234567LKS";
        const bool regular = type == '0' || type == 0 || type == '7';
        const bool known = std::memchr(kKnown, type, sizeof kKnown - 1) != nullptr;
        if (local_ && (local_size_ || global_size_)) {
            size = local_size_ ? local_value_ : global_value_;
        }
        local_ = local_size_ = false;
        return !(regular || !known) || skip(tar_guard::blocked(size), end);
    }

    native::TarStream& tar_;
    const std::function<bool()>& checkpoint_;
    tar_guard::Guard guard_;
    tar_guard::Verdict verdict_ = tar_guard::Verdict::kOk;
    std::uint64_t next_check_ = kCheckEvery;
    bool local_ = false;       // the member's chain has its own PAX header
    bool local_size_ = false;  // ... with a size record
    std::int64_t local_value_ = 0;
    bool global_size_ = false;  // the global records in force hold a size
    std::int64_t global_value_ = 0;
};

// The whole pass over `input`, with the interpreter lock released; between
// stretches of output a pending signal ends it.  False with an exception
// set (MemoryError, or the KeyboardInterrupt of a signal).
inline bool run(native::Input& input, Result& result) {
    if (!input.usable()) {
        PyErr_NoMemory();
        return false;
    }
    native::GzipReader reader(input, true);
    native::TarStream tar(reader);
    PyThreadState* thread = PyEval_SaveThread();
    bool interrupted = false;
    const std::function<bool()> checkpoint = [&thread, &interrupted]() {
        PyEval_RestoreThread(thread);
        interrupted = PyErr_CheckSignals() < 0;
        thread = PyEval_SaveThread();
        return !interrupted;
    };
    Walk walk(tar, checkpoint);
    const Walk::End end = walk.run();
    bool stopped = false;
    if (end == Walk::End::kDone) {
        tar.drain(kCheckEvery, checkpoint, stopped);
    }
    PyEval_RestoreThread(thread);
    if (interrupted) {
        return false;
    }
    if (end == Walk::End::kRefused) {
        result.outcome = Outcome::kRefused;
        result.verdict = walk.verdict();
        return true;
    }
    switch (tar.status()) {
        case native::GzipReader::Status::kNoMemory:
            PyErr_NoMemory();
            return false;
        case native::GzipReader::Status::kEnd:
            result.outcome = Outcome::kClean;
            return true;
        default:
            result.outcome = Outcome::kFault;
            result.fault = reader.fault();
            return true;
    }
}

// The pass over an archive given as bytes (any bytes object: its own
// buffer) or as an exact str path to a regular file; anything else is
// skipped, as is a path that cannot be opened (the reader then raises its
// own error).
inline bool over(PyObject* archive, bool is_bytes, Result& result) {
    result = Result();
    if (is_bytes) {
        native::Input input(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(archive)),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(archive)));
        return run(input, result);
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
    native::Input input(fd);
    const bool ok = run(input, result);
    ::close(fd);
    return ok;
}

}  // namespace proof
}  // namespace
}  // namespace korvex
