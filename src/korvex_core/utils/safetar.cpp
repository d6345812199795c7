// korvex_core.utils.safetar: bounded extraction of gzip tar archives that come
// from outside (plugins, checkpoints, bundles).
//
// The whole member index is validated before anything is written; only
// regular files and directories are ever created, existing files are never
// overwritten and nothing lands outside the destination.

#include "gzip_stream.hpp"
#include "korvex_native.hpp"
#include "safetar_paths.hpp"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvex {
namespace {

// The module state: the path references, then the gzip stream's.
struct ModuleState {
    paths::State paths;  // first: safetar_paths.hpp reads the state as its own
    gzip_stream::State gzip;
};

gzip_stream::State* gzip_state(Function* self) {
    return &static_cast<ModuleState*>(self->module_state())->gzip;
}

// Interned names and constants used at call time.
struct Names {
    PyObject* startswith = nullptr;
    PyObject* split = nullptr;
    PyObject* slash = nullptr;
    PyObject* backslash = nullptr;
    PyObject* nul = nullptr;
    PyObject* empty = nullptr;
    PyObject* dot = nullptr;
    PyObject* dotdot = nullptr;
    PyObject* colon = nullptr;
    PyObject* leading_separators = nullptr;  // ("/", "\\")

    // Module-level names of safetar, read at each use.
    PyObject* io = nullptr;
    PyObject* os = nullptr;
    PyObject* tarfile = nullptr;
    PyObject* unicodedata = nullptr;
    PyObject* parts = nullptr;
    PyObject* open = nullptr;
    PyObject* max_archive_bytes = nullptr;
    PyObject* max_expanded_bytes = nullptr;
    PyObject* max_member_bytes = nullptr;
    PyObject* max_members = nullptr;

    // Attributes and methods of the host objects used.
    PyObject* path = nullptr;
    PyObject* getsize = nullptr;
    PyObject* bytes_io = nullptr;
    PyObject* realpath = nullptr;
    PyObject* makedirs = nullptr;
    PyObject* join = nullptr;
    PyObject* dirname = nullptr;
    PyObject* commonpath = nullptr;
    PyObject* islink = nullptr;
    PyObject* isfile = nullptr;
    PyObject* isdir = nullptr;
    PyObject* remove = nullptr;
    PyObject* extractfile = nullptr;
    PyObject* read = nullptr;
    PyObject* write = nullptr;
    PyObject* normalize = nullptr;
    PyObject* casefold = nullptr;
    PyObject* name = nullptr;
    PyObject* size = nullptr;
    PyObject* enter = nullptr;
    PyObject* exit = nullptr;

    // Arguments.
    PyObject* nfc = nullptr;
    PyObject* gzip_mode = nullptr;   // "r:gz"
    PyObject* exclusive = nullptr;   // "xb"
    PyObject* block = nullptr;       // 1048576
    PyObject* zero = nullptr;
    PyObject* kw_mode = nullptr;
    PyObject* kw_fileobj = nullptr;
    PyObject* kw_exist_ok = nullptr;
    PyObject* open_fileobj = nullptr;  // ("mode", "fileobj")
    PyObject* open_name = nullptr;     // ("mode", "name")
    PyObject* exist_ok = nullptr;      // ("exist_ok",)
};
Names names;

// The size of the blocks member data is copied in.
constexpr long kBlockBytes = 1048576;

bool init_names() {
    if (names.exist_ok != nullptr) {
        return true;
    }
    if (!interned(names.startswith, "startswith") || !interned(names.split, "split") ||
        !interned(names.slash, "/") || !interned(names.backslash, "\\") || !interned(names.empty, "") ||
        !interned(names.dot, ".") || !interned(names.dotdot, "..") || !interned(names.colon, ":")) {
        return false;
    }
    if (names.nul == nullptr) {
        names.nul = PyUnicode_FromStringAndSize("\0", 1);
        if (names.nul == nullptr) {
            return false;
        }
        PyUnicode_InternInPlace(&names.nul);
    }
    if (names.leading_separators == nullptr) {
        names.leading_separators = PyTuple_Pack(2, names.slash, names.backslash);
        if (names.leading_separators == nullptr) {
            return false;
        }
    }
    const struct {
        PyObject** slot;
        const char* text;
    } texts[] = {
        {&names.io, "io"},
        {&names.os, "os"},
        {&names.tarfile, "tarfile"},
        {&names.unicodedata, "unicodedata"},
        {&names.parts, "_parts"},
        {&names.open, "open"},
        {&names.max_archive_bytes, "MAX_ARCHIVE_BYTES"},
        {&names.max_expanded_bytes, "MAX_EXPANDED_BYTES"},
        {&names.max_member_bytes, "MAX_MEMBER_BYTES"},
        {&names.max_members, "MAX_MEMBERS"},
        {&names.path, "path"},
        {&names.getsize, "getsize"},
        {&names.bytes_io, "BytesIO"},
        {&names.realpath, "realpath"},
        {&names.makedirs, "makedirs"},
        {&names.join, "join"},
        {&names.dirname, "dirname"},
        {&names.commonpath, "commonpath"},
        {&names.islink, "islink"},
        {&names.isfile, "isfile"},
        {&names.isdir, "isdir"},
        {&names.remove, "remove"},
        {&names.extractfile, "extractfile"},
        {&names.read, "read"},
        {&names.write, "write"},
        {&names.normalize, "normalize"},
        {&names.casefold, "casefold"},
        {&names.name, "name"},
        {&names.size, "size"},
        {&names.enter, "__enter__"},
        {&names.exit, "__exit__"},
        {&names.nfc, "NFC"},
        {&names.gzip_mode, "r:gz"},
        {&names.exclusive, "xb"},
    };
    for (const auto& text : texts) {
        if (!interned(*text.slot, text.text)) {
            return false;
        }
    }
    PyObject* mode = interned(names.kw_mode, "mode");
    PyObject* fileobj = interned(names.kw_fileobj, "fileobj");
    PyObject* exist_ok = interned(names.kw_exist_ok, "exist_ok");
    if (mode == nullptr || fileobj == nullptr || exist_ok == nullptr) {
        return false;
    }
    if (names.block == nullptr && (names.block = PyLong_FromLong(kBlockBytes)) == nullptr) {
        return false;
    }
    if (names.zero == nullptr && (names.zero = PyLong_FromLong(0)) == nullptr) {
        return false;
    }
    if (names.open_fileobj == nullptr && (names.open_fileobj = PyTuple_Pack(2, mode, fileobj)) == nullptr) {
        return false;
    }
    if (names.open_name == nullptr && (names.open_name = PyTuple_Pack(2, mode, names.name)) == nullptr) {
        return false;
    }
    names.exist_ok = PyTuple_Pack(1, exist_ok);
    return names.exist_ok != nullptr;
}

// ---------------------------------------------------------------------------
// _parts: the check and split of one member name

PyObject* unsafe_path(PyObject* name) {
    Ref message = Ref::steal(PyUnicode_FromFormat("Unsafe archive path: %R", name));
    if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
    }
    return nullptr;
}

// The same steps for an exact str, done on its characters: no method of an
// exact str can be replaced, so nobody can tell this from the general path.
PyObject* parts_of_exact_str(PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    const int kind = PyUnicode_KIND(name);
    const void* data = PyUnicode_DATA(name);
    if (length == 0) {
        return unsafe_path(name);
    }
    Py_UCS4 first = PyUnicode_READ(kind, data, 0);
    if (first == '/' || first == '\\') {
        return unsafe_path(name);
    }
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\\' || c == 0) {
            return unsafe_path(name);
        }
        if (c == '/') {
            ++kept;
        }
    }
    // Piece boundaries; at most one piece more than there are separators.
    constexpr Py_ssize_t kInline = 32;
    Py_ssize_t inline_bounds[2 * kInline];
    std::unique_ptr<Py_ssize_t[]> heap_bounds;
    Py_ssize_t* bounds = inline_bounds;
    if (kept + 1 > kInline) {
        heap_bounds.reset(new (std::nothrow) Py_ssize_t[2 * (kept + 1)]);
        if (!heap_bounds) {
            PyErr_NoMemory();
            return nullptr;
        }
        bounds = heap_bounds.get();
    }
    Py_ssize_t count = 0;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= length; ++i) {
        if (i < length && PyUnicode_READ(kind, data, i) != '/') {
            continue;
        }
        const Py_ssize_t size = i - start;
        const bool is_dot = size == 1 && PyUnicode_READ(kind, data, start) == '.';
        if (size > 0 && !is_dot) {
            bounds[2 * count] = start;
            bounds[2 * count + 1] = i;
            ++count;
        }
        start = i + 1;
    }
    for (Py_ssize_t p = 0; p < count; ++p) {
        const Py_ssize_t s = bounds[2 * p];
        if (bounds[2 * p + 1] - s == 2 && PyUnicode_READ(kind, data, s) == '.' &&
            PyUnicode_READ(kind, data, s + 1) == '.') {
            return unsafe_path(name);
        }
    }
    if (count > 0) {
        for (Py_ssize_t i = bounds[0]; i < bounds[1]; ++i) {
            if (PyUnicode_READ(kind, data, i) == ':') {
                return unsafe_path(name);
            }
        }
    }
    Ref parts = Ref::steal(PyTuple_New(count));
    if (!parts) {
        return nullptr;
    }
    for (Py_ssize_t p = 0; p < count; ++p) {
        PyObject* piece = PyUnicode_Substring(name, bounds[2 * p], bounds[2 * p + 1]);
        if (piece == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(parts.get(), p, piece);
    }
    return parts.release();
}

// Every other object: the steps as Python operations on the object, so its
// own methods decide and their exceptions pass through unchanged.
PyObject* parts_of_object(PyObject* name) {
    int is_true = PyObject_IsTrue(name);
    if (is_true < 0) {
        return nullptr;
    }
    if (!is_true) {
        return unsafe_path(name);
    }
    Ref leading = Ref::steal(PyObject_CallMethodOneArg(name, names.startswith, names.leading_separators));
    if (!leading) {
        return nullptr;
    }
    is_true = PyObject_IsTrue(leading.get());
    if (is_true != 0) {
        return is_true < 0 ? nullptr : unsafe_path(name);
    }
    for (PyObject* needle : {names.backslash, names.nul}) {
        int found = PySequence_Contains(name, needle);
        if (found != 0) {
            return found < 0 ? nullptr : unsafe_path(name);
        }
    }
    Ref pieces = Ref::steal(PyObject_CallMethodOneArg(name, names.split, names.slash));
    if (!pieces) {
        return nullptr;
    }
    Ref kept = Ref::steal(PyList_New(0));
    Ref iterator = Ref::steal(PyObject_GetIter(pieces.get()));
    if (!kept || !iterator) {
        return nullptr;
    }
    while (Ref piece = Ref::steal(PyIter_Next(iterator.get()))) {
        bool drop = false;
        for (PyObject* skipped : {names.empty, names.dot}) {
            int equal = PyObject_RichCompareBool(piece.get(), skipped, Py_EQ);
            if (equal < 0) {
                return nullptr;
            }
            drop = drop || equal;
            if (drop) {
                break;
            }
        }
        if (!drop && PyList_Append(kept.get(), piece.get()) < 0) {
            return nullptr;
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Ref parts = Ref::steal(PyList_AsTuple(kept.get()));
    if (!parts) {
        return nullptr;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(parts.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        int parent = PyObject_RichCompareBool(PyTuple_GET_ITEM(parts.get(), i), names.dotdot, Py_EQ);
        if (parent != 0) {
            return parent < 0 ? nullptr : unsafe_path(name);
        }
    }
    if (count > 0) {
        int drive = PySequence_Contains(PyTuple_GET_ITEM(parts.get(), 0), names.colon);
        if (drive != 0) {
            return drive < 0 ? nullptr : unsafe_path(name);
        }
    }
    return parts.release();
}

PyObject* parts_impl(PyObject* name) {
    return PyUnicode_CheckExact(name) ? parts_of_exact_str(name) : parts_of_object(name);
}

PyObject* parts_body(Function*, PyObject* const* args) { return parts_impl(args[0]); }

const Param parts_params[] = {{"name", "str"}};
const FunctionSpec parts_spec = {"_parts", nullptr, parts_params, 1, 0, "tuple[str, ...]", parts_body};

// ---------------------------------------------------------------------------
// extract_tar_gz_safely
//
// Every helper below returns an owning Ref (empty with an exception set on
// error) or a bool (false with an exception set), and its caller returns at
// once on failure.

// --- calling into the host ---------------------------------------------------

Ref attr(PyObject* obj, PyObject* name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, PyObject* kwnames = nullptr) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    return Ref::steal(PyObject_Vectorcall(callable, args.begin(), args.size() - nkw, kwnames));
}

Ref call_method(PyObject* obj, PyObject* name, PyObject* arg = nullptr) {
    PyObject* args[] = {obj, arg};
    const size_t nargs = arg ? 2 : 1;
    return Ref::steal(PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The truth of `value`: 1, 0, or -1 with an exception set (an empty `value`
// stands for an error already raised).
int truth(const Ref& value) { return value ? PyObject_IsTrue(value.get()) : -1; }

// `left <op> right` as the host evaluates it, for its truth value.
int compare(PyObject* left, PyObject* right, int op) { return truth(Ref::steal(PyObject_RichCompare(left, right, op))); }

// A member's isfile() or isdir(), called afresh each time it is asked.
int member_is(PyObject* member, PyObject* method) { return truth(call_method(member, method)); }

// os.<name> and os.path.<name> as the module namespace holds them now.
Ref os_attr(Function* self, PyObject* name) {
    Ref os = self->global(names.os);
    return os ? attr(os.get(), name) : Ref();
}

Ref os_path(Function* self, PyObject* name) {
    Ref path = os_attr(self, names.path);
    return path ? attr(path.get(), name) : Ref();
}

Ref call_os_path(Function* self, PyObject* name, PyObject* arg) {
    Ref function = os_path(self, name);
    return function ? call(function.get(), {arg}) : Ref();
}

// Each path operation below is done natively while the functions it would
// call are the standard library's own (see safetar_paths.hpp), else through
// the module's os as the host would call it.

// The result of a native form: true when it is final (`result` set, or an
// exception), false when the genuine function is to be called.
bool settled(paths::Outcome outcome) { return outcome != paths::Outcome::kDeclined; }

// os.makedirs(path, exist_ok=True).  `known_dir`: the realpath of this entry
// has just found `path` to be a directory.
bool make_dirs(Function* self, PyObject* path, bool known_dir = false) {
    if (paths::genuine(self, paths::kMakedirs)) {
        paths::Outcome outcome = known_dir ? paths::makedirs_existing(path) : paths::makedirs(path);
        if (settled(outcome)) {
            return outcome == paths::Outcome::kDone;
        }
    }
    Ref makedirs = os_attr(self, names.makedirs);
    return makedirs && call(makedirs.get(), {path, Py_True}, names.exist_ok);
}

// os.path.realpath(path); `known_dir` and `long_after_link` as
// paths::realpath sets them.  When the Python-level function resolved,
// `long_after_link` comes from walking the path again natively.
Ref real_path(Function* self, PyObject* path, bool* known_dir = nullptr, bool* long_after_link = nullptr) {
    Ref result;
    if (paths::genuine(self, paths::kRealpath) &&
        settled(paths::realpath(path, result, known_dir, long_after_link))) {
        return result;
    }
    result = call_os_path(self, names.realpath, path);
    if (result && long_after_link != nullptr &&
        paths::long_after_link(path, *long_after_link) == paths::Outcome::kFailed) {
        return {};
    }
    return result;
}

// os.path.dirname(path)
Ref dir_name(Function* self, PyObject* path) {
    Ref result;
    if (paths::genuine(self, paths::kDirname) && settled(paths::dirname(path, result))) {
        return result;
    }
    return call_os_path(self, names.dirname, path);
}

// os.path.islink(path)
Ref is_link(Function* self, PyObject* path) {
    Ref result;
    if (paths::genuine(self, paths::kIslink) && settled(paths::islink(path, result))) {
        return result;
    }
    return call_os_path(self, names.islink, path);
}

// os.path.commonpath((first, second))
Ref common_path(Function* self, PyObject* first, PyObject* second) {
    Ref result;
    if (paths::genuine(self, paths::kCommonpath) && settled(paths::commonpath(first, second, result))) {
        return result;
    }
    Ref pair = Ref::steal(PyTuple_Pack(2, first, second));
    return pair ? call_os_path(self, names.commonpath, pair.get()) : Ref();
}

// --- rejections -----------------------------------------------------------

bool reject(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

// A rejection naming the member: the prefix, then the repr of its name.
bool reject_member(const char* prefix, PyObject* member) {
    Ref name = attr(member, names.name);
    if (!name) {
        return false;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("%s%R", prefix, name.get()));
    if (message) {
        PyErr_SetObject(PyExc_ValueError, message.get());
    }
    return false;
}

// --- context managers, used exactly as a with statement uses them --------------

// The exception being handled, taken over as an except clause takes it:
// normalised, with its traceback attached, and made sys.exc_info() while this
// object lives, so an error raised meanwhile gets it as its context.
class Caught {
  public:
    Caught() {
        PyErr_Fetch(&type_, &value_, &traceback_);
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (traceback_ != nullptr) {
            // Cannot fail: a fetched traceback is a traceback object.
            (void)PyException_SetTraceback(value_, traceback_);
        }
        PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
        Py_XINCREF(type_);
        Py_XINCREF(value_);
        Py_XINCREF(traceback_);
        PyErr_SetExcInfo(type_, value_, traceback_);
    }
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;
    ~Caught() {
        PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_);
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(traceback_);
    }

    PyObject* type() const { return type_; }
    PyObject* value() const { return value_; }
    PyObject* traceback() const { return traceback_ ? traceback_ : Py_None; }

    // Raises the same exception again.
    void reraise() {
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
    }

  private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_traceback_ = nullptr;
};

// __enter__ or __exit__, looked up on the type as the with statement does.
Ref special_method(PyObject* obj, PyObject* name) {
    Ref found = Ref::borrow(_PyType_Lookup(Py_TYPE(obj), name));
    if (!found) {
        if (!PyErr_Occurred()) {
            PyErr_SetObject(PyExc_AttributeError, name);
        }
        return {};
    }
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    if (get == nullptr) {
        return found;
    }
    return Ref::steal(get(found.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

// One with block: enter() before it, exit() after it, once each.  What
// __enter__ returns is not used.
class Context {
  public:
    bool enter(PyObject* manager) {
        Ref enter = special_method(manager, names.enter);
        if (!enter) {
            return false;
        }
        exit_ = special_method(manager, names.exit);
        return exit_ && Ref::steal(PyObject_CallNoArgs(enter.get()));
    }

    // Leaves the block, which completed (`ok`) or raised the current
    // exception.  True when execution goes on after the block: it completed
    // and __exit__ succeeded, or __exit__ suppressed the exception.
    bool exit(bool ok) {
        if (ok) {
            return bool(call(exit_.get(), {Py_None, Py_None, Py_None}));
        }
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
        Caught caught;
        int suppress = truth(call(exit_.get(), {caught.type(), caught.value(), caught.traceback()}));
        if (suppress < 0) {
            return false;
        }
        if (suppress == 0) {
            caught.reraise();
        }
        return suppress == 1;
    }

  private:
    Ref exit_;
};

// --- limits and measuring ---------------------------------------------------

struct Limits {
    Ref archive;   // compressed size
    Ref expanded;  // sum of the regular files' declared sizes
    Ref member;    // declared size of one regular file
};

bool choose_limits(Function* self, PyObject* max_bytes, Limits& limits) {
    if (max_bytes != Py_None) {
        limits = {Ref::borrow(max_bytes), Ref::borrow(max_bytes), Ref::borrow(max_bytes)};
        return true;
    }
    limits.archive = self->global(names.max_archive_bytes);
    if (!limits.archive) {
        return false;
    }
    limits.expanded = self->global(names.max_expanded_bytes);
    if (!limits.expanded) {
        return false;
    }
    limits.member = self->global(names.max_member_bytes);
    return bool(limits.member);
}

// The archive's compressed size: the length of its bytes, or of the file at
// its path.
Ref measure(Function* self, PyObject* archive) {
    if (PyBytes_Check(archive)) {
        Py_ssize_t length = PyObject_Size(archive);
        return length < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(length));
    }
    return call_os_path(self, names.getsize, archive);
}

// tarfile.open in gzip mode, over the bytes in memory or on the path.
Ref open_archive(Function* self, PyObject* archive) {
    // The native gzip stream (gzip_stream.hpp), while everything the call
    // below would use for gzip is the standard library's own.
    Ref native;
    switch (gzip_stream::open_archive(self->owner, gzip_state(self), self->globals, archive, native)) {
        case gzip_stream::Opened::kDone:
            return native;
        case gzip_stream::Opened::kFailed:
            return {};
        case gzip_stream::Opened::kDeclined:
            break;
    }
    Ref source;
    PyObject* kwnames = names.open_name;
    if (PyBytes_Check(archive)) {
        Ref io = self->global(names.io);
        Ref bytes_io = io ? attr(io.get(), names.bytes_io) : Ref();
        source = bytes_io ? call(bytes_io.get(), {archive}) : Ref();
        if (!source) {
            return {};
        }
        kwnames = names.open_fileobj;
    } else {
        source = Ref::borrow(archive);
    }
    Ref tarfile = self->global(names.tarfile);
    Ref open = tarfile ? attr(tarfile.get(), names.open) : Ref();
    return open ? call(open.get(), {names.gzip_mode, source.get()}, kwnames) : Ref();
}

// --- the index --------------------------------------------------------------

// A member record with its path parts (its path below the destination, once
// planned).
struct Entry {
    Ref member;
    Ref parts;
};
using Entries = std::vector<Entry>;

bool append(Entries& entries, Ref member, Ref parts) {
    try {
        entries.push_back({std::move(member), std::move(parts)});
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// _parts(member.name), through whatever the module namespace binds to
// _parts.  The module's own function is run directly: nothing can tell.
Ref split_name(Function* self, PyObject* member) {
    Ref function = self->global(names.parts);
    if (!function) {
        return {};
    }
    Ref name = attr(member, names.name);
    if (!name) {
        return {};
    }
    Ref parts;
    if (Py_TYPE(function.get()) == &function_type && as_function(function.get())->spec == &parts_spec) {
        parts = Ref::steal(parts_impl(name.get()));
    } else {
        parts = call(function.get(), {name.get()});
    }
    // A replacement may give any sequence; the plan works on tuples.
    if (!parts || PyTuple_CheckExact(parts.get())) {
        return parts;
    }
    return Ref::steal(PySequence_Tuple(parts.get()));
}

bool check_member_count(Function* self, const Entries& indexed) {
    Ref limit = self->global(names.max_members);
    Ref count = limit ? Ref::steal(PyLong_FromSize_t(indexed.size())) : Ref();
    if (!count) {
        return false;
    }
    int full = compare(count.get(), limit.get(), Py_GE);
    return full == 0 || (full > 0 && reject("Archive exceeds member limit"));
}

// The declared size of a regular file, against the member limit and, added
// to the running total, against the expanded limit.
bool check_file_size(PyObject* member, const Limits& limits, Ref& expanded) {
    Ref size = attr(member, names.size);
    if (!size) {
        return false;
    }
    int bad = compare(size.get(), names.zero, Py_LT);
    if (bad == 0) {
        bad = compare(size.get(), limits.member.get(), Py_GT);
    }
    if (bad != 0) {
        return bad > 0 && reject_member("Archive member exceeds size limit: ", member);
    }
    expanded = Ref::steal(PyNumber_InPlaceAdd(expanded.get(), size.get()));
    if (!expanded) {
        return false;
    }
    int over = compare(expanded.get(), limits.expanded.get(), Py_GT);
    return over == 0 || (over > 0 && reject("Archive exceeds expanded size limit"));
}

bool index_member(Function* self, Ref member, const Limits& limits, Ref& expanded, Entries& indexed) {
    int kind = member_is(member.get(), names.isfile);
    if (kind == 0) {
        kind = member_is(member.get(), names.isdir);
    }
    if (kind <= 0) {
        return kind == 0 && reject_member("Unsupported archive member: ", member.get());
    }
    Ref parts = split_name(self, member.get());
    if (!parts) {
        return false;
    }
    if (PyTuple_GET_SIZE(parts.get()) == 0) {
        int is_dir = member_is(member.get(), names.isdir);
        if (is_dir <= 0) {
            return is_dir == 0 && reject("Archive file has an empty path");
        }
    }
    int is_file = member_is(member.get(), names.isfile);
    if (is_file < 0 || (is_file > 0 && !check_file_size(member.get(), limits, expanded))) {
        return false;
    }
    return append(indexed, std::move(member), std::move(parts));
}

// Walks every member header in archive order; member data is not read.
bool index_archive(Function* self, PyObject* archive, const Limits& limits, Entries& indexed) {
    Ref iterator = Ref::steal(PyObject_GetIter(archive));
    if (!iterator) {
        return false;
    }
    Ref expanded = Ref::borrow(names.zero);
    while (Ref member = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!check_member_count(self, indexed) || !index_member(self, std::move(member), limits, expanded, indexed)) {
            return false;
        }
    }
    // The native gzip stream checks the rest of the stream (gzip_stream.hpp).
    if (!gzip_stream::index_done(gzip_state(self), archive, !PyErr_Occurred())) {
        return false;
    }
    return !indexed.empty() || reject("Archive has no members");
}

// --- the plan ---------------------------------------------------------------

// A path's parts joined with "/", and the texts of its leading sub-paths.
// Every sub-path is a prefix of the whole text, so it is cut from it rather
// than joined again.
class Spelling {
  public:
    // False with an exception set when the parts cannot be joined.
    bool join(PyObject* parts) {
        parts_ = parts;
        text_ = Ref::steal(PyUnicode_Join(names.slash, parts));
        return bool(text_);
    }

    PyObject* full() const { return text_.get(); }

    // The first `end` parts joined with "/"; calls must come in increasing
    // order of `end`.
    Ref head(Py_ssize_t end) {
        if (end == PyTuple_GET_SIZE(parts_)) {
            return Ref::borrow(text_.get());
        }
        for (; counted_ < end; ++counted_) {
            length_ += PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts_, counted_)) + (counted_ > 0);
        }
        return Ref::steal(PyUnicode_Substring(text_.get(), 0, length_));
    }

  private:
    PyObject* parts_ = nullptr;
    Ref text_;
    Py_ssize_t counted_ = 0;
    Py_ssize_t length_ = 0;
};

// The key under which two spellings land on the same file on a
// case-insensitive or normalising file system: NFC, then case folding.
Ref portable_key(Function* self, PyObject* spelling) {
    if (PyUnicode_CheckExact(spelling) && PyUnicode_IS_ASCII(spelling) && paths::genuine(self, paths::kNormalize)) {
        return paths::ascii_portable_key(spelling);
    }
    Ref unicodedata = self->global(names.unicodedata);
    Ref normalize = unicodedata ? attr(unicodedata.get(), names.normalize) : Ref();
    Ref normalized = normalize ? call(normalize.get(), {names.nfc, spelling}) : Ref();
    return normalized ? call_method(normalized.get(), names.casefold) : Ref();
}

// Whether the single top-level directory is to be stripped: there is one
// first part, and no regular file lies directly at the top.
int strips_common_root(const Entries& indexed) {
    Ref roots = Ref::steal(PySet_New(nullptr));
    if (!roots) {
        return -1;
    }
    for (const Entry& entry : indexed) {
        if (PyTuple_GET_SIZE(entry.parts.get()) > 0 &&
            PySet_Add(roots.get(), PyTuple_GET_ITEM(entry.parts.get(), 0)) < 0) {
            return -1;
        }
    }
    if (PySet_GET_SIZE(roots.get()) != 1) {
        return 0;
    }
    for (const Entry& entry : indexed) {
        if (PyTuple_GET_SIZE(entry.parts.get()) > 1) {
            continue;
        }
        int is_dir = member_is(entry.member.get(), names.isdir);
        if (is_dir <= 0) {
            return is_dir;
        }
    }
    return 1;
}

// The leading sub-paths already tested, as a tree of their parts.  While
// the portable keys are the standard library's (nothing can tell how often
// they are computed), a sub-path spelled exactly as one tested before has
// the same key and, against the same sets, the same outcome: it is not
// tested again.  Its key is in `spellings` with this very spelling stored
// (a stored spelling never changes), and, once the conflict test has passed
// it, it is not a planned file's key (that set is complete by then).
// The plan and the conflict test keep one each.  Sub-paths of parts that
// are not exact str are never recorded.
class Tested {
  public:
    // How many leading sub-paths of `parts` (at most `limit`) were tested.
    Py_ssize_t leading(PyObject* parts, Py_ssize_t limit) const {
        std::size_t node = 0;
        Py_ssize_t count = 0;
        for (; count < limit; ++count) {
            auto found = children_.find(key(node, PyTuple_GET_ITEM(parts, count)));
            if (found == children_.end()) {
                break;
            }
            node = found->second;
        }
        return count;
    }

    // Records the first `end` leading sub-paths of `parts` as tested.  False
    // with an exception set when memory runs out.
    bool mark(PyObject* parts, Py_ssize_t end) {
        try {
            std::size_t node = 0;
            for (Py_ssize_t i = 0; i < end; ++i) {
                PyObject* part = PyTuple_GET_ITEM(parts, i);
                if (!PyUnicode_CheckExact(part)) {
                    return true;
                }
                node = children_.try_emplace(key(node, part), children_.size() + 1).first->second;
            }
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

  private:
    struct Key {
        std::size_t parent;  // node 0: the empty path
        PyObject* part;      // held by the plan
        Py_hash_t hash;
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            return static_cast<std::size_t>(k.hash) ^ (k.parent * 0x9E3779B97F4A7C15ull);
        }
    };
    // Exact str compare by value, which runs no Python code.
    struct Same {
        bool operator()(const Key& a, const Key& b) const {
            return a.parent == b.parent && a.hash == b.hash &&
                   (a.part == b.part || PyUnicode_Compare(a.part, b.part) == 0);
        }
    };

    // A part that is not an exact str gets a key no recorded part has.
    static Key key(std::size_t parent, PyObject* part) {
        if (!PyUnicode_CheckExact(part)) {
            return {static_cast<std::size_t>(-1), part, 0};
        }
        return {parent, part, PyObject_Hash(part)};  // an exact str's hash: cached, never fails
    }

    std::unordered_map<Key, std::size_t, Hash, Same> children_;  // to the child's node number
};

// Every leading sub-path of `relative` from `end` + 1 on must keep the
// spelling under which its key was first met.
bool check_spellings(Function* self, const Entry& entry, Spelling& spelling, PyObject* spellings, Py_ssize_t end) {
    while (++end <= PyTuple_GET_SIZE(entry.parts.get())) {
        Ref text = spelling.head(end);
        Ref key = text ? portable_key(self, text.get()) : Ref();
        if (!key) {
            return false;
        }
        PyObject* stored = PyDict_GetItemWithError(spellings, key.get());
        if (stored == nullptr) {
            if (PyErr_Occurred() || PyDict_SetItem(spellings, key.get(), text.get()) < 0) {
                return false;
            }
            continue;
        }
        int same = PyObject_RichCompareBool(stored, text.get(), Py_EQ);
        if (same <= 0) {
            return same == 0 && reject_member("Portable archive path collision: ", entry.member.get());
        }
    }
    return true;
}

bool plan_entry(Function* self, Entry entry, PyObject* seen, PyObject* spellings, Entries& planned,
                Tested& tested) {
    Spelling spelling;
    Ref key = spelling.join(entry.parts.get()) ? portable_key(self, spelling.full()) : Ref();
    if (!key) {
        return false;
    }
    int duplicate = PySet_Contains(seen, key.get());
    if (duplicate != 0) {
        return duplicate > 0 && reject_member("Duplicate archive path: ", entry.member.get());
    }
    if (PySet_Add(seen, key.get()) < 0) {
        return false;
    }
    PyObject* parts = entry.parts.get();
    const Py_ssize_t count = PyTuple_GET_SIZE(parts);
    const bool genuine = paths::genuine(self, paths::kNormalize);
    const Py_ssize_t done = genuine ? tested.leading(parts, count) : 0;
    if (!check_spellings(self, entry, spelling, spellings, done)) {
        return false;
    }
    if (genuine && paths::genuine(self, paths::kNormalize) && !tested.mark(parts, count)) {
        return false;
    }
    return append(planned, std::move(entry.member), std::move(entry.parts));
}

// Each indexed entry, with the common root taken off when it is stripped,
// against the paths planned before it.  Entries left with no path (nameless
// directories, the stripped root itself) are not planned.
bool plan_entries(Function* self, const Entries& indexed, bool strip, Entries& planned) {
    Ref seen = Ref::steal(PySet_New(nullptr));
    Ref spellings = Ref::steal(PyDict_New());
    if (!seen || !spellings) {
        return false;
    }
    Tested tested;
    for (const Entry& entry : indexed) {
        const Py_ssize_t count = PyTuple_GET_SIZE(entry.parts.get());
        Ref relative = strip && count > 0 ? Ref::steal(PyTuple_GetSlice(entry.parts.get(), 1, count))
                                          : Ref::borrow(entry.parts.get());
        if (!relative) {
            return false;
        }
        if (PyTuple_GET_SIZE(relative.get()) > 0 &&
            !plan_entry(self, {Ref::borrow(entry.member.get()), std::move(relative)}, seen.get(), spellings.get(),
                        planned, tested)) {
            return false;
        }
    }
    return true;
}

// No entry may need a planned regular file to be a directory above it.
bool check_file_conflicts(Function* self, const Entries& planned) {
    Ref file_keys = Ref::steal(PySet_New(nullptr));
    if (!file_keys) {
        return false;
    }
    for (const Entry& entry : planned) {
        int is_file = member_is(entry.member.get(), names.isfile);
        if (is_file < 0) {
            return false;
        }
        if (is_file == 0) {
            continue;
        }
        Spelling spelling;
        Ref key = spelling.join(entry.parts.get()) ? portable_key(self, spelling.full()) : Ref();
        if (!key || PySet_Add(file_keys.get(), key.get()) < 0) {
            return false;
        }
    }
    Tested tested;
    for (const Entry& entry : planned) {
        PyObject* parts = entry.parts.get();
        const Py_ssize_t count = PyTuple_GET_SIZE(parts);
        const bool genuine = paths::genuine(self, paths::kNormalize);
        Py_ssize_t end = genuine && count > 1 ? tested.leading(parts, count - 1) : 0;
        Spelling spelling;
        if (end + 1 < count && !spelling.join(entry.parts.get())) {
            return false;
        }
        while (++end < count) {
            Ref text = spelling.head(end);
            Ref key = text ? portable_key(self, text.get()) : Ref();
            int conflict = key ? PySet_Contains(file_keys.get(), key.get()) : -1;
            if (conflict != 0) {
                return conflict > 0 && reject("Archive file path conflicts with a directory");
            }
        }
        if (genuine && paths::genuine(self, paths::kNormalize) && !tested.mark(parts, count - 1)) {
            return false;
        }
    }
    return true;
}

// --- writing ----------------------------------------------------------------

// os.path.join(root, *relative)
Ref target_path(Function* self, PyObject* root, PyObject* relative) {
    Ref joined;
    if (paths::genuine(self, paths::kJoin) && settled(paths::join_all(root, relative, joined))) {
        return joined;
    }
    Ref join = os_path(self, names.join);
    if (!join) {
        return {};
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(relative);
    Ref args = Ref::steal(PyTuple_New(count + 1));
    if (!args) {
        return {};
    }
    Py_INCREF(root);
    PyTuple_SET_ITEM(args.get(), 0, root);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* part = PyTuple_GET_ITEM(relative, i);
        Py_INCREF(part);
        PyTuple_SET_ITEM(args.get(), i + 1, part);
    }
    return Ref::steal(PyObject_Call(join.get(), args.get(), nullptr));
}

// The resolved parent must lie at or below the root, by whole path parts.
// `known_dir` is set when resolving found `parent` itself a directory.
//
// A resolution that followed a link and then met a path longer than the
// system accepts proves nothing: realpath goes on with the text where it
// could not look, while the kernel walks the shorter path through the links
// and may follow one more, out of the destination (links planted in it
// beforehand can arrange that).  Such a parent is refused as leaving too.
bool check_containment(Function* self, PyObject* root, PyObject* parent, PyObject* member, bool& known_dir) {
    bool long_after_link = false;
    Ref resolved = real_path(self, parent, &known_dir, &long_after_link);
    Ref common = resolved ? common_path(self, root, resolved.get()) : Ref();
    if (!common) {
        return false;
    }
    int outside = compare(common.get(), root, Py_NE);
    if (outside < 0) {
        return false;
    }
    return (outside == 0 && !long_after_link) || reject_member("Archive path leaves destination: ", member);
}

bool write_directory(Function* self, PyObject* target, PyObject* member) {
    int link = truth(is_link(self, target));
    if (link != 0) {
        return link > 0 && reject_member("Archive directory is a link: ", member);
    }
    return make_dirs(self, target);
}

// Streams the member into `output` in blocks, stopping at the first block
// that would exceed the declared size.
bool copy_blocks(PyObject* source, PyObject* output, PyObject* member) {
    Ref size = attr(member, names.size);
    if (!size) {
        return false;
    }
    Ref copied = Ref::borrow(names.zero);
    // The previous block is let go only when the next one has arrived, as an
    // assignment in a loop does: freeing it first lets the allocator hand
    // the memory back and fault it in again for every block.
    Ref block;
    for (;;) {
        block = call_method(source, names.read, names.block);
        if (!block) {
            return false;
        }
        const Py_ssize_t length = PyObject_Size(block.get());
        if (length <= 0) {
            if (length < 0) {
                return false;
            }
            break;
        }
        Ref length_object = Ref::steal(PyLong_FromSsize_t(length));
        copied = length_object ? Ref::steal(PyNumber_InPlaceAdd(copied.get(), length_object.get())) : Ref();
        if (!copied) {
            return false;
        }
        int over = compare(copied.get(), size.get(), Py_GT);
        if (over != 0) {
            return over > 0 && reject_member("Archive member size mismatch: ", member);
        }
        if (!call_method(output, names.write, block.get())) {
            return false;
        }
    }
    int short_read = compare(copied.get(), size.get(), Py_NE);
    return short_read == 0 || (short_read > 0 && reject_member("Archive member size mismatch: ", member));
}

// open(target, "xb") as the output, and the copy into it.  `created` tells
// whether the file was created, which decides the clean-up.
bool copy_into_new_file(Function* self, PyObject* source, PyObject* target, PyObject* member, bool& created) {
    Ref open = self->global(names.open);
    Ref output = open ? call(open.get(), {target, names.exclusive}) : Ref();
    if (!output) {
        return false;
    }
    created = true;
    Context context;
    if (!context.enter(output.get())) {
        return false;
    }
    return context.exit(copy_blocks(source, output.get(), member));
}

// After an error of the Exception family, the partly written file at
// `target` is removed and the same error raised again.  Other errors pass
// with no clean-up.
bool remove_partial_file(Function* self, PyObject* target) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    Caught caught;
    int is_file = truth(call_os_path(self, names.isfile, target));
    if (is_file < 0) {
        return false;
    }
    if (is_file > 0) {
        Ref remove = os_attr(self, names.remove);
        if (!remove || !call(remove.get(), {target})) {
            return false;
        }
    }
    caught.reraise();
    return false;
}

bool write_file(Function* self, PyObject* archive, PyObject* target, PyObject* member) {
    Ref source = call_method(archive, names.extractfile, member);
    if (!source) {
        return false;
    }
    if (source.get() == Py_None) {
        return reject_member("Cannot read archive file: ", member);
    }
    Context context;
    if (!context.enter(source.get())) {
        return false;
    }
    bool created = false;
    bool ok = copy_into_new_file(self, source.get(), target, member, created);
    ok = context.exit(ok);
    return ok || (created && remove_partial_file(self, target));
}

bool write_entry(Function* self, PyObject* archive, PyObject* root, const Entry& entry) {
    Ref target = target_path(self, root, entry.parts.get());
    Ref parent = target ? dir_name(self, target.get()) : Ref();
    bool known_dir = false;
    if (!parent || !check_containment(self, root, parent.get(), entry.member.get(), known_dir) ||
        !make_dirs(self, parent.get(), known_dir)) {
        return false;
    }
    int is_dir = member_is(entry.member.get(), names.isdir);
    if (is_dir < 0) {
        return false;
    }
    return is_dir ? write_directory(self, target.get(), entry.member.get())
                  : write_file(self, archive, target.get(), entry.member.get());
}

// The destination is resolved and created here, the first change to the
// file system; then the entries are written in archive order.
bool write_plan(Function* self, PyObject* archive, PyObject* destination, const Entries& planned) {
    Ref root = real_path(self, destination);
    if (!root || !make_dirs(self, root.get())) {
        return false;
    }
    for (const Entry& entry : planned) {
        if (!write_entry(self, archive, root.get(), entry)) {
            return false;
        }
    }
    return true;
}

// --- the whole call -----------------------------------------------------------

// Everything done while the archive is open: the index, the plan, the writing.
bool extract_open_archive(Function* self, PyObject* archive, PyObject* destination, PyObject* strip_top_level,
                          const Limits& limits) {
    Entries indexed;
    if (!index_archive(self, archive, limits, indexed)) {
        return false;
    }
    int strip = PyObject_IsTrue(strip_top_level);
    if (strip > 0) {
        strip = strips_common_root(indexed);
    }
    if (strip < 0) {
        return false;
    }
    Entries planned;
    return plan_entries(self, indexed, strip > 0, planned) && check_file_conflicts(self, planned) &&
           write_plan(self, archive, destination, planned);
}

PyObject* extract_body(Function* self, PyObject* const* args) {
    PyObject* archive = args[0];
    PyObject* destination = args[1];
    PyObject* strip_top_level = args[2];
    PyObject* max_bytes = args[3];
    Limits limits;
    if (!choose_limits(self, max_bytes, limits)) {
        return nullptr;
    }
    Ref size = measure(self, archive);
    if (!size) {
        return nullptr;
    }
    int over = compare(size.get(), limits.archive.get(), Py_GT);
    if (over != 0) {
        return over > 0 ? (reject("Archive exceeds compressed size limit"), nullptr) : nullptr;
    }
    Ref opened = open_archive(self, archive);
    if (!opened) {
        return nullptr;
    }
    Context context;
    if (!context.enter(opened.get())) {
        return nullptr;
    }
    bool ok = extract_open_archive(self, opened.get(), destination, strip_top_level, limits);
    if (!context.exit(ok)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The module


const Param extract_params[] = {
    {"archive", "Union[str, bytes]"},
    {"destination", "str"},
    {"strip_top_level", "bool"},
    {"max_bytes", "Optional[int]"},
};
const FunctionSpec extract_spec = {
    "extract_tar_gz_safely",
    "Extract only regular files/directories after validating the entire tar index.\n"
    "\n"
    "    ``archive`` is a path or the archive's bytes. Paths, portable-name collisions,\n"
    "    links, special entries and expanded sizes are checked before writing any member.\n"
    "    The destination must be controlled by the caller; existing files are never\n"
    "    overwritten. ``max_bytes`` replaces all three size limits, for archives the\n"
    "    platform itself bounds (an agent bundle may be up to 2 GiB).\n"
    "    ",
    extract_params,
    2,
    2,
    "None",
    extract_body,
};

int safetar_exec(PyObject* module) {
    if (!init_names()) {
        return -1;
    }
    if (!start_namespace(module) || !import_modules(module, {"io", "os", "tarfile", "unicodedata"}) ||
        !import_names(module, "typing", {"Optional", "Union"})) {
        return -1;
    }
    const struct {
        const char* name;
        long value;
    } limits[] = {
        {"MAX_ARCHIVE_BYTES", 536870912L},
        {"MAX_EXPANDED_BYTES", 536870912L},
        {"MAX_MEMBER_BYTES", 134217728L},
        {"MAX_MEMBERS", 10000L},
    };
    for (const auto& limit : limits) {
        Ref value = Ref::steal(PyLong_FromLong(limit.value));
        if (!set_global(module, limit.name, value.get())) {
            return -1;
        }
    }
    Ref parts = make_function(module, parts_spec);
    if (!set_global(module, "_parts", parts.get())) {
        return -1;
    }
    Ref kwdefaults = Ref::steal(Py_BuildValue("{sOsO}", "strip_top_level", Py_False, "max_bytes", Py_None));
    if (!kwdefaults) {
        return -1;
    }
    Ref extract = make_function(module, extract_spec, nullptr, kwdefaults.get());
    if (!set_global(module, "extract_tar_gz_safely", extract.get())) {
        return -1;
    }
    // The standard library's path functions as they are now, against which
    // every later use is checked; the same for the gzip stream.
    if (!paths::capture(module)) {
        return -1;
    }
    return gzip_stream::init(module, &static_cast<ModuleState*>(PyModule_GetState(module))->gzip) ? 0 : -1;
}

PyModuleDef_Slot safetar_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(safetar_exec)},
    {0, nullptr},
};

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state == nullptr) {
        return 0;
    }
    const int done = paths::state_traverse(module, visit, arg);
    return done != 0 ? done : gzip_stream::traverse(&state->gzip, visit, arg);
}

int module_clear(PyObject* module) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (state != nullptr) {
        paths::state_clear(module);
        gzip_stream::clear(&state->gzip);
    }
    return 0;
}

void module_free(void* module) {
    paths::state_free(module);
    auto* state = static_cast<ModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (state != nullptr) {
        gzip_stream::clear(&state->gzip);
    }
}

PyModuleDef safetar_module = {
    PyModuleDef_HEAD_INIT,
    "korvex_core.utils.safetar",
    "Bounded extraction for archives supplied to SDK plugin, checkpoint and bundle loaders.",
    sizeof(ModuleState),
    nullptr,
    safetar_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_safetar() { return PyModuleDef_Init(&korvex::safetar_module); }
