// What the two engines and the proof pass say alike: the texts of every
// rejection, each written here once, how a rejection is raised, the
// file-system bytes of a path, and the plan's event.
#pragma once

#include "korvex_native.hpp"
#include "tar_guard.hpp"

#include <climits>
#include <cstring>
#include <string>

namespace korvex {
namespace {
namespace texts {

// ValueError; a text ending in ": " is followed by the repr of the member's name.
constexpr char kCompressedSize[] = "Archive exceeds compressed size limit";
constexpr char kMemberLimit[] = "Archive exceeds member limit";
constexpr char kUnsupported[] = "Unsupported archive member: ";
constexpr char kUnsafePath[] = "Unsafe archive path: ";
constexpr char kEmptyPath[] = "Archive file has an empty path";
constexpr char kMemberSize[] = "Archive member exceeds size limit: ";
constexpr char kExpandedSize[] = "Archive exceeds expanded size limit";
constexpr char kNoMembers[] = "Archive has no members";
constexpr char kDuplicate[] = "Duplicate archive path: ";
constexpr char kCollision[] = "Portable archive path collision: ";
constexpr char kConflict[] = "Archive file path conflicts with a directory";
constexpr char kLeaves[] = "Archive path leaves destination: ";
constexpr char kLink[] = "Archive directory is a link: ";
constexpr char kUnreadable[] = "Cannot read archive file: ";
constexpr char kMismatch[] = "Archive member size mismatch: ";
constexpr char kHeaderSize[] = "Archive header exceeds size limit";
constexpr char kMalformed[] = "Archive has a malformed extended header";

// gzip.BadGzipFile, for a fault the tar reader's index did not meet.
constexpr char kGzipDamaged[] = "Archive gzip data is damaged";
constexpr char kGzipCrc[] = "Archive gzip member fails its CRC-32 check";
constexpr char kGzipLength[] = "Archive gzip member's length does not match its data";
constexpr char kGzipCut[] = "Archive gzip data ends before its member does";

// The header guard's refusal.
inline const char* refusal(tar_guard::Verdict verdict) {
    return verdict == tar_guard::Verdict::kTooLarge ? kHeaderSize : kMalformed;
}

}  // namespace texts

// The one mend both engines make to the index's checks of a name: a path
// below the destination (its parts joined with "/") of at least PATH_MAX
// bytes as the file system encodes it is refused as unsafe.  No destination
// can hold it, and planning and writing it would cost memory and time out of
// all proportion (one GNU long name can hold hundreds of thousands of parts).
constexpr bool longer_than_any_path(std::size_t bytes) { return bytes >= PATH_MAX; }

// The rejection `text` as ValueError, followed by the repr of `name` when
// the text names a member; false.
inline bool raise_rejection(const char* text, PyObject* name = nullptr) {
    const std::size_t length = std::strlen(text);
    if (name == nullptr || length < 2 || std::strcmp(text + length - 2, ": ") != 0) {
        PyErr_SetString(PyExc_ValueError, text);
        return false;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("%s%R", text, name));
    if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
    }
    return false;
}

// The same, for a name held as the bytes the reader decodes it from (UTF-8,
// with the reader's surrogateescape).
inline bool raise_rejection(const char* text, const std::string& name) {
    Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogateescape"));
    return decoded && raise_rejection(text, decoded.get());
}

// The bytes the file system is given for `path`: false, with no exception,
// when it is not an exact str, cannot be encoded, or holds a NUL (which no
// system call takes).
inline bool fs_bytes(PyObject* path, std::string& bytes) {
    Ref encoded = PyUnicode_CheckExact(path) ? Ref::steal(PyUnicode_EncodeFSDefault(path)) : Ref();
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    const char* data = PyBytes_AS_STRING(encoded.get());
    const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    if (std::memchr(data, 0, size) != nullptr) {
        return false;
    }
    bytes.assign(data, size);
    return true;
}

using tar_guard::ascii;

// With the interpreter lock released: gets it back to look at signals.
inline bool checkpoint(PyThreadState*& thread) {
    PyEval_RestoreThread(thread);
    const bool go_on = PyErr_CheckSignals() == 0;
    thread = PyEval_SaveThread();
    return go_on;
}

// The event that names the engine of a call, raised once per call with
// "native" (by the native engine, once it is committed) or "reference".
constexpr char kEngineEvent[] = "korvex_core.utils.safetar.engine";

// The plan's event, "korvex_core.utils.safetar.plan": a tuple of (path
// below the destination, "file" or "directory", size) for every planned
// entry in order, once the plan has passed every check and before the
// destination is resolved.  `entry(i, text, size)` gives the path and the
// size the index read of the i-th entry (no size for a directory).  The
// tuple is built by the event's own argument converter, which the
// interpreter calls only when an audit hook is installed.
template <typename Entry>
struct PlanEvent {
    std::size_t count;
    Entry& entry;

    // Called by the interpreter, so no C++ exception may leave it.
    static PyObject* build(void* self) noexcept {
        return guarded<PyObject*>(nullptr, [self] { return build_entries(*static_cast<PlanEvent*>(self)); });
    }

    static PyObject* build_entries(const PlanEvent& event) {
        Ref kinds[2] = {Ref::steal(PyUnicode_InternFromString("file")),
                        Ref::steal(PyUnicode_InternFromString("directory"))};
        Ref zero = Ref::steal(PyLong_FromLong(0));
        if (!kinds[0] || !kinds[1] || !zero) {
            return nullptr;
        }
        return tuple_of(static_cast<Py_ssize_t>(event.count), [&](Py_ssize_t i) -> PyObject* {
                   Ref text;
                   Ref size;
                   if (!event.entry(static_cast<std::size_t>(i), text, size)) {
                       return nullptr;
                   }
                   const bool is_dir = !size;
                   return PyTuple_Pack(3, text.get(), kinds[is_dir].get(), is_dir ? zero.get() : size.get());
               })
            .release();
    }
};

template <typename Entry>
bool announce_plan(std::size_t count, Entry&& entry) {
    PlanEvent<Entry> event{count, entry};
    return PySys_Audit("korvex_core.utils.safetar.plan", "(O&)", &PlanEvent<Entry>::build, &event) == 0;
}

}  // namespace
}  // namespace korvex
