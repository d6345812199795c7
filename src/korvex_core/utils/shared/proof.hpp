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
// The walk reads the headers through the header-chain reader
// (tar_reader.hpp), over a lenient gzip reader.  The native index walks on
// with it after a member's rejection, as this pass would.
#pragma once

#include "korvex_native.hpp"
#include "tar_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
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

// The headers as the tar reader's index walks them, up to where that index
// ends.
inline native::Pass walk(native::HeaderReader& reader) {
    using native::Pass;
    bool local = false;                       // the member's chain has its own PAX header
    std::optional<std::int64_t> local_size;   // ... with a size record
    std::optional<std::int64_t> global_size;  // the size record of the global records in force
    for (;;) {
        tar_guard::Header h;
        bool held = false;
        Pass pass = reader.next(h, held);
        if (pass != Pass::kDone || !held || !h.valid || h.size < 0) {
            return pass;
        }
        std::uint8_t type = h.type;
        if (type == 0 && !h.name.empty() && h.name.back() == '/') {
            type = '5';  // an old-style directory: a regular file whose name ends with "/"
        }
        if (tar_guard::extension_type(type)) {
            std::optional<std::int64_t> size;
            bool sized = true;
            bool sparse_map = false;
            const std::uint8_t* body = nullptr;
            pass = reader.body(h, true, body, [&](std::string_view key, std::string_view text, bool) {
                sparse_map = sparse_map || key.compare(0, 11, "GNU.sparse.") == 0;
                if (key == "size") {
                    std::int64_t value = 0;
                    sized = sized && tar_guard::decimal(text, value);
                    size = value;
                }
            });
            if (pass != Pass::kDone || body == nullptr || !sized || sparse_map) {
                return pass;  // at a sparse map or a size int() may read otherwise, not modelled: the walk ends
            }
            if (type == 'g') {
                global_size = size ? size : global_size;
            } else if (type != 'L' && type != 'K') {
                local = true;
                local_size = size ? size : local_size;
            }
            continue;
        }
        pass = reader.sparse_blocks(type == 'S' && h.extended, held);
        if (pass != Pass::kDone || !held) {
            return pass;
        }
        const std::int64_t size = type != 'S' && local ? local_size.value_or(global_size.value_or(h.size)) : h.size;
        local = false;
        local_size.reset();
        // The reader skips the data of regular files, sparse members and
        // unknown types.
        static const char kKnown[] = "0\0" "1234567LK";
        if (type == 0 || type == '0' || type == '7' || type == 'S' ||
            std::memchr(kKnown, type, sizeof kKnown - 1) == nullptr) {
            pass = reader.skip(static_cast<std::uint64_t>(tar_guard::blocked(size)));
            if (pass != Pass::kDone) {
                return pass == Pass::kInterrupted ? pass : Pass::kDone;
            }
        }
    }
}

// A gzip fault the tar reader's index did not meet: gzip.BadGzipFile, with
// a message of this module's own.
inline void raise_fault(native::Fault fault) {
    const char* message = fault == native::Fault::kCrc      ? texts::kGzipCrc
                          : fault == native::Fault::kLength ? texts::kGzipLength
                          : fault == native::Fault::kCut    ? texts::kGzipCut
                                                            : texts::kGzipDamaged;
    Ref gzip = import_module("gzip");
    Ref type = gzip ? Ref::steal(PyObject_GetAttrString(gzip.get(), "BadGzipFile")) : Ref();
    if (type) {
        PyErr_SetString(type.get(), message);
    }
}

// The whole pass over `input`: the index pass's walk, lenient.  False with
// an exception set (MemoryError, or the KeyboardInterrupt of a signal).
inline bool run(native::Input& input, Result& result) {
    if (!input.usable()) {
        PyErr_NoMemory();
        return false;
    }
    native::GzipReader reader(input, true);
    native::TarStream tar(reader);
    native::HeaderReader headers(tar);
    // After a refused header the pass inflates no more.
    const native::Pass pass = headers.released([&headers]() {
        const native::Pass walked = walk(headers);
        return walked == native::Pass::kDone ? headers.drain() : walked;
    });
    if (native::raised(pass)) {
        return false;
    }
    if (pass == native::Pass::kDone) {
        result.outcome = Outcome::kClean;
    } else if (pass == native::Pass::kRejected) {
        result.outcome = Outcome::kRefused;
        result.verdict = headers.verdict();
    } else {
        result.outcome = Outcome::kFault;
        result.fault = reader.fault();
    }
    return true;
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
    std::string bytes;
    if (!fs_bytes(archive, bytes)) {
        return true;  // the reader refuses it, or decides what it is
    }
    const char* path = bytes.c_str();
    // Only a regular file is read: a pipe or a device is left to the reader
    // alone.  It is not even opened: opening a pipe for reading lets a writer
    // waiting for a reader go on and write, and closing it again drops what
    // was written, so that the reader would then wait for a writer forever.
    // The open is non-blocking and checked again, in case the path was
    // swapped for a pipe meanwhile.  Like any open of a file, it is announced
    // by the `open` event first, so that a hook refusing the archive's path
    // stops the call before it is read.
    struct stat seen;
    bool file = false;
    Py_BEGIN_ALLOW_THREADS
    file = ::stat(path, &seen) == 0 && S_ISREG(seen.st_mode);
    Py_END_ALLOW_THREADS
    if (!file) {
        return true;
    }
    if (PySys_Audit("open", "Osi", archive, "r", O_RDONLY | O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    native::Descriptor opened;
    bool regular = false;
    Py_BEGIN_ALLOW_THREADS
    opened.fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    regular = opened.fd >= 0 && ::fstat(opened.fd, &st) == 0 && S_ISREG(st.st_mode);
    Py_END_ALLOW_THREADS
    if (!regular) {
        return true;
    }
    native::Input input(opened.fd);
    return run(input, result);
}

}  // namespace proof
}  // namespace
}  // namespace korvex
