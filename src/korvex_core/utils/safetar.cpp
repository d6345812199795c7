// korvex_core.utils.safetar: bounded extraction of gzip tar archives that come
// from outside (plugins, checkpoints, bundles).
//
// The whole member index is validated before anything is written; only
// regular files and directories are ever created, existing files are never
// overwritten and nothing lands outside the destination.

#include "gzip_stream.hpp"
#include "korvex_native.hpp"
#include "host_paths.hpp"
#include "proof.hpp"
#include "world.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <initializer_list>
#include <utility>
#include <vector>

namespace korvex {
namespace {

// Interned names and constants used at call time, kept in the module state.
struct Names {
    PyObject* startswith;
    PyObject* split;
    PyObject* slash;
    PyObject* backslash;
    PyObject* nul;
    PyObject* empty;
    PyObject* dot;
    PyObject* dotdot;
    PyObject* colon;
    PyObject* leading_separators;
    PyObject* io;
    PyObject* os;
    PyObject* tarfile;
    PyObject* unicodedata;
    PyObject* parts;
    PyObject* open;
    PyObject* max_archive_bytes;
    PyObject* max_expanded_bytes;
    PyObject* max_member_bytes;
    PyObject* max_members;
    PyObject* path;
    PyObject* getsize;
    PyObject* bytes_io;
    PyObject* realpath;
    PyObject* makedirs;
    PyObject* join;
    PyObject* dirname;
    PyObject* commonpath;
    PyObject* islink;
    PyObject* isfile;
    PyObject* isdir;
    PyObject* remove;
    PyObject* extractfile;
    PyObject* read;
    PyObject* write;
    PyObject* normalize;
    PyObject* casefold;
    PyObject* name;
    PyObject* size;
    PyObject* enter;
    PyObject* exit;
    PyObject* nfc;
    PyObject* gzip_mode;
    PyObject* exclusive;
    PyObject* block;
    PyObject* zero;
    PyObject* kw_mode;
    PyObject* kw_fileobj;
    PyObject* kw_exist_ok;
    PyObject* open_fileobj;
    PyObject* open_name;
    PyObject* exist_ok;
    PyObject* builtins;    // the __builtins__ of the module's functions
    PyObject* parts_code;  // the code _parts was made with
    PyObject* parts_impl;  // the native callable in its closure
};

constexpr NameText<Names> kTexts[] = {
    {&Names::startswith, "startswith"},
    {&Names::split, "split"},
    {&Names::slash, "/"},
    {&Names::backslash, "\\"},
    {&Names::empty, ""},
    {&Names::dot, "."},
    {&Names::dotdot, ".."},
    {&Names::colon, ":"},
    {&Names::io, "io"},
    {&Names::os, "os"},
    {&Names::tarfile, "tarfile"},
    {&Names::unicodedata, "unicodedata"},
    {&Names::parts, "_parts"},
    {&Names::open, "open"},
    {&Names::max_archive_bytes, "MAX_ARCHIVE_BYTES"},
    {&Names::max_expanded_bytes, "MAX_EXPANDED_BYTES"},
    {&Names::max_member_bytes, "MAX_MEMBER_BYTES"},
    {&Names::max_members, "MAX_MEMBERS"},
    {&Names::path, "path"},
    {&Names::getsize, "getsize"},
    {&Names::bytes_io, "BytesIO"},
    {&Names::realpath, "realpath"},
    {&Names::makedirs, "makedirs"},
    {&Names::join, "join"},
    {&Names::dirname, "dirname"},
    {&Names::commonpath, "commonpath"},
    {&Names::islink, "islink"},
    {&Names::isfile, "isfile"},
    {&Names::isdir, "isdir"},
    {&Names::remove, "remove"},
    {&Names::extractfile, "extractfile"},
    {&Names::read, "read"},
    {&Names::write, "write"},
    {&Names::normalize, "normalize"},
    {&Names::casefold, "casefold"},
    {&Names::name, "name"},
    {&Names::size, "size"},
    {&Names::enter, "__enter__"},
    {&Names::exit, "__exit__"},
    {&Names::nfc, "NFC"},
    {&Names::gzip_mode, "r:gz"},
    {&Names::exclusive, "xb"},
    {&Names::kw_mode, "mode"},
    {&Names::kw_fileobj, "fileobj"},
    {&Names::kw_exist_ok, "exist_ok"},
};

constexpr PyObject* Names::*kObjects[] = {&Names::nul, &Names::leading_separators, &Names::block, &Names::zero, &Names::open_fileobj, &Names::open_name, &Names::exist_ok, &Names::builtins, &Names::parts_code, &Names::parts_impl};

struct State {
    Names names;
    host::State host;
    gzip_stream::State gzip;
    world::State world;
};

State& state(PyObject* module) { return *state_of<State>(module); }
const Names& names_of(PyObject* module) { return state(module).names; }

// The size of the blocks member data is copied in.
constexpr long kBlockBytes = 1048576;

bool init_names(Names& names) {
    if (!intern_texts(names, kTexts)) {
        return false;
    }
    names.nul = PyUnicode_FromStringAndSize("\0", 1);
    names.leading_separators = PyTuple_Pack(2, names.slash, names.backslash);
    names.block = PyLong_FromLong(kBlockBytes);
    names.zero = PyLong_FromLong(0);
    names.open_fileobj = PyTuple_Pack(2, names.kw_mode, names.kw_fileobj);
    names.open_name = PyTuple_Pack(2, names.kw_mode, names.name);
    names.exist_ok = PyTuple_Pack(1, names.kw_exist_ok);
    return names.nul && names.leading_separators && names.block && names.zero && names.open_fileobj &&
           names.open_name && names.exist_ok;
}

int safetar_traverse(PyObject* module, visitproc visit, void* arg) {
    State* s = state_of<State>(module);
    if (s == nullptr) {
        return 0;
    }
    int visited = visit_names(s->names, kTexts, kObjects, visit, arg);
    if (visited == 0) {
        visited = world::traverse(s->world, visit, arg);
    }
    return visited != 0 ? visited : gzip_stream::traverse(&s->gzip, visit, arg);
}

int safetar_clear(PyObject* module) {
    State* s = state_of<State>(module);
    if (s != nullptr) {
        clear_names(s->names, kTexts, kObjects);
        world::clear(s->world);
        gzip_stream::clear(&s->gzip);
    }
    return 0;
}

void safetar_free(void* module) { safetar_clear(static_cast<PyObject*>(module)); }

// A module-level name, read from the namespace now.
Ref lookup(PyObject* module, PyObject* Names::*name) {
    const Names& names = names_of(module);
    return global(module, names.builtins, names.*name);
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
PyObject* parts_of_object(const Names& names, PyObject* name) {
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

PyObject* parts_of(const Names& names, PyObject* name) {
    return PyUnicode_CheckExact(name) ? parts_of_exact_str(name) : parts_of_object(names, name);
}

PyObject* parts_impl(PyObject* module, PyObject* const* args) { return parts_of(names_of(module), args[0]); }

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
Ref os_attr(PyObject* module, PyObject* name) {
    Ref os = lookup(module, &Names::os);
    return os ? attr(os.get(), name) : Ref();
}

Ref os_path(PyObject* module, PyObject* name) {
    const Names& names = names_of(module);
    Ref path = os_attr(module, names.path);
    return path ? attr(path.get(), name) : Ref();
}

Ref call_os_path(PyObject* module, PyObject* name, PyObject* arg) {
    Ref function = os_path(module, name);
    return function ? call(function.get(), {arg}) : Ref();
}

// The path operations of one entry.  In the native engine each is answered
// natively where host_paths.hpp can (the call's world is the standard one,
// decided at its start); otherwise, and in the reference engine, it is
// called through the module's os as the host would call it.
class PathCalls {
  public:
    PathCalls(PyObject* module, bool native)
        : module_(module), names_(names_of(module)), host_(state(module).host), native_(native) {}

    // os.path.join(root, *relative)
    Ref join(PyObject* root, PyObject* relative) {
        if (native_) {
            Ref joined = host::join(root, relative);
            if (joined || PyErr_Occurred()) {
                return joined;
            }
        }
        Ref join = os_path(module_, names_.join);
        Ref args = join ? Ref::steal(PyTuple_New(PyTuple_GET_SIZE(relative) + 1)) : Ref();
        if (!args) {
            return {};
        }
        PyTuple_SET_ITEM(args.get(), 0, Ref::borrow(root).release());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(relative); ++i) {
            PyTuple_SET_ITEM(args.get(), i + 1, Ref::borrow(PyTuple_GET_ITEM(relative, i)).release());
        }
        return Ref::steal(PyObject_Call(join.get(), args.get(), nullptr));
    }

    // os.path.dirname(path)
    Ref dirname(PyObject* path) {
        if (native_) {
            Ref result = host::dirname(path);
            if (result || PyErr_Occurred()) {
                return result;
            }
        }
        return call_os_path(module_, names_.dirname, path);
    }

    // os.path.realpath(path).  `known_dir` is set when the path was proven a
    // chain of plain directories (it is then its own realpath), and
    // `*long_after_link` (when asked for) as host::long_after_link tells.
    Ref realpath(PyObject* path, bool& known_dir, bool* long_after_link) {
        known_dir = false;
        if (long_after_link != nullptr) {
            *long_after_link = false;
        }
        if (native_ && host::plain_directory(host_, path)) {
            known_dir = true;
            return Ref::borrow(path);
        }
        Ref result = call_os_path(module_, names_.realpath, path);
        if (result && long_after_link != nullptr && !host::long_after_link(path, *long_after_link)) {
            return {};
        }
        return result;
    }

    // os.path.commonpath((first, second))
    Ref commonpath(PyObject* first, PyObject* second) {
        if (native_) {
            Ref result = host::commonpath(first, second);
            if (result || PyErr_Occurred()) {
                return result;
            }
        }
        Ref pair = Ref::steal(PyTuple_Pack(2, first, second));
        return pair ? call_os_path(module_, names_.commonpath, pair.get()) : Ref();
    }

    // os.path.islink(path)
    Ref islink(PyObject* path) {
        if (native_) {
            Ref result = host::islink(path);
            if (result) {
                return result;
            }
        }
        return call_os_path(module_, names_.islink, path);
    }

    // os.makedirs(path, exist_ok=True).  `known_dir`: realpath has just
    // proven `path` a directory.
    bool makedirs(PyObject* path, bool known_dir = false) {
        if (native_ && known_dir) {
            return host::makedirs_existing(path);
        }
        Ref makedirs = os_attr(module_, names_.makedirs);
        return bool(makedirs ? call(makedirs.get(), {path, Py_True}, names_.exist_ok) : Ref());
    }

    const Names& names() const { return names_; }

  private:

    PyObject* module_;
    const Names& names_;
    host::State& host_;
    bool native_;
};

// --- rejections -----------------------------------------------------------

bool reject(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    return false;
}

// A rejection naming the member: the prefix, then the repr of its name.
bool reject_member(const Names& names, const char* prefix, PyObject* member) {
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

// __enter__ or __exit__, looked up on the type, then called with the
// manager, as the with statement uses them.
Ref special_method(PyObject* manager, PyObject* name) {
    return attr(reinterpret_cast<PyObject*>(Py_TYPE(manager)), name);
}

// One with block: enter() before it, exit() after it, once each.  What
// __enter__ returns is not used.
class Context {
  public:
    explicit Context(const Names& names) : names_(names) {}

    bool enter(PyObject* manager) {
        Ref enter = special_method(manager, names_.enter);
        if (!enter) {
            return false;
        }
        exit_ = special_method(manager, names_.exit);
        manager_ = Ref::borrow(manager);
        return exit_ && call(enter.get(), {manager});
    }

    // Leaves the block, which completed (`ok`) or raised the current
    // exception.  True when execution goes on after the block: it completed
    // and __exit__ succeeded, or __exit__ suppressed the exception.
    bool exit(bool ok) {
        if (ok) {
            return bool(call(exit_.get(), {manager_.get(), Py_None, Py_None, Py_None}));
        }
        Handling handling;
        Ref traceback = handling.traceback();
        int suppress = truth(call(exit_.get(), {manager_.get(), handling.type(), handling.error(), traceback.get()}));
        if (suppress < 0) {
            return false;
        }
        return suppress == 1 || handling.reraise();
    }

  private:
    const Names& names_;
    Ref manager_;
    Ref exit_;
};

// --- limits and measuring ---------------------------------------------------

struct Limits {
    Ref archive;   // compressed size
    Ref expanded;  // sum of the regular files' declared sizes
    Ref member;    // declared size of one regular file
};

bool choose_limits(PyObject* module, PyObject* max_bytes, Limits& limits) {
    if (max_bytes != Py_None) {
        limits = {Ref::borrow(max_bytes), Ref::borrow(max_bytes), Ref::borrow(max_bytes)};
        return true;
    }
    limits.archive = lookup(module, &Names::max_archive_bytes);
    if (!limits.archive) {
        return false;
    }
    limits.expanded = lookup(module, &Names::max_expanded_bytes);
    if (!limits.expanded) {
        return false;
    }
    limits.member = lookup(module, &Names::max_member_bytes);
    return bool(limits.member);
}

// The archive's compressed size: the length of its bytes, or of the file at
// its path.
Ref measure(PyObject* module, PyObject* archive) {
    const Names& names = names_of(module);
    if (PyBytes_Check(archive)) {
        Py_ssize_t length = PyObject_Size(archive);
        return length < 0 ? Ref() : Ref::steal(PyLong_FromSsize_t(length));
    }
    return call_os_path(module, names.getsize, archive);
}

// tarfile.open in gzip mode, over the bytes in memory or on the path.
Ref open_archive(PyObject* module, PyObject* archive, bool native_engine) {
    const Names& names = names_of(module);
    // In the native engine: the native gzip stream (gzip_stream.hpp).
    Ref native;
    const gzip_stream::Opened opened =
        !native_engine ? gzip_stream::Opened::kDeclined
                       : gzip_stream::open_archive(module, &state(module).gzip, archive, native);
    switch (opened) {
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
        Ref io = lookup(module, &Names::io);
        Ref bytes_io = io ? attr(io.get(), names.bytes_io) : Ref();
        source = bytes_io ? call(bytes_io.get(), {archive}) : Ref();
        if (!source) {
            return {};
        }
        kwnames = names.open_fileobj;
    } else {
        source = Ref::borrow(archive);
    }
    Ref tarfile = lookup(module, &Names::tarfile);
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

// Whether the parts, joined with "/" as their path below the destination,
// take at least PATH_MAX bytes as the file system encodes them: no
// destination can hold that path, and planning and writing it would cost
// memory and time out of all proportion (one GNU long name can hold
// hundreds of thousands of parts).  Parts that are not str are left to fail
// where they are used.
int longer_than_any_path(const Names& names, PyObject* parts) {
    const Py_ssize_t count = PyTuple_GET_SIZE(parts);
    Py_ssize_t length = count > 0 ? count - 1 : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* part = PyTuple_GET_ITEM(parts, i);
        if (!PyUnicode_Check(part)) {
            return 0;
        }
        length += PyUnicode_GET_LENGTH(part);
    }
    if (length >= PATH_MAX || length < PATH_MAX / 4) {
        return length >= PATH_MAX;  // at most four bytes a character
    }
    Ref joined = Ref::steal(PyUnicode_Join(names.slash, parts));
    Ref encoded = joined ? Ref::steal(PyUnicode_EncodeFSDefault(joined.get())) : Ref();
    if (!encoded) {
        PyErr_Clear();
        return 0;
    }
    return PyBytes_GET_SIZE(encoded.get()) >= PATH_MAX;
}

// _parts(member.name), through whatever the module namespace binds to
// _parts.  In the native engine, while that is the module's own function
// running its code, its native side is run directly.
Ref split_name(PyObject* module, PyObject* member, bool native) {
    const Names& names = names_of(module);
    Ref function = lookup(module, &Names::parts);
    if (!function) {
        return {};
    }
    Ref name = attr(member, names.name);
    if (!name) {
        return {};
    }
    if (native && runs_native(function.get(), names.parts_code, names.parts_impl)) {
        return Ref::steal(parts_of(names, name.get()));
    }
    return call(function.get(), {name.get()});
}

// The parts as the plan works on them: a tuple.  A replaced _parts may give
// any sequence, or a false value, which counts as no parts.
Ref as_tuple(Ref parts) {
    if (PyTuple_CheckExact(parts.get())) {
        return parts;
    }
    int has = PyObject_IsTrue(parts.get());
    if (has < 0) {
        return {};
    }
    return Ref::steal(has ? PySequence_Tuple(parts.get()) : PyTuple_New(0));
}

bool check_member_count(PyObject* module, const Entries& indexed) {
    Ref limit = lookup(module, &Names::max_members);
    Ref count = limit ? Ref::steal(PyLong_FromSize_t(indexed.size())) : Ref();
    if (!count) {
        return false;
    }
    int full = compare(count.get(), limit.get(), Py_GE);
    return full == 0 || (full > 0 && reject("Archive exceeds member limit"));
}

// The declared size of a regular file, against the member limit and, added
// to the running total, against the expanded limit.
bool check_file_size(const Names& names, PyObject* member, const Limits& limits, Ref& expanded) {
    Ref size = attr(member, names.size);
    if (!size) {
        return false;
    }
    int bad = compare(size.get(), names.zero, Py_LT);
    if (bad == 0) {
        bad = compare(size.get(), limits.member.get(), Py_GT);
    }
    if (bad != 0) {
        return bad > 0 && reject_member(names, "Archive member exceeds size limit: ", member);
    }
    expanded = Ref::steal(PyNumber_InPlaceAdd(expanded.get(), size.get()));
    if (!expanded) {
        return false;
    }
    int over = compare(expanded.get(), limits.expanded.get(), Py_GT);
    return over == 0 || (over > 0 && reject("Archive exceeds expanded size limit"));
}

bool index_member(PyObject* module, Ref member, const Limits& limits, Ref& expanded, Entries& indexed, bool native) {
    const Names& names = names_of(module);
    int kind = member_is(member.get(), names.isfile);
    if (kind == 0) {
        kind = member_is(member.get(), names.isdir);
    }
    if (kind <= 0) {
        return kind == 0 && reject_member(names, "Unsupported archive member: ", member.get());
    }
    Ref parts = split_name(module, member.get(), native);
    const int has_parts = parts ? PyObject_IsTrue(parts.get()) : -1;
    if (has_parts < 0) {
        return false;
    }
    if (!has_parts) {
        int is_dir = member_is(member.get(), names.isdir);
        if (is_dir <= 0) {
            return is_dir == 0 && reject("Archive file has an empty path");
        }
    }
    int is_file = member_is(member.get(), names.isfile);
    if (is_file < 0 || (is_file > 0 && !check_file_size(names, member.get(), limits, expanded))) {
        return false;
    }
    parts = as_tuple(std::move(parts));
    if (!parts) {
        return false;
    }
    if (longer_than_any_path(names, parts.get())) {
        return reject_member(names, "Unsafe archive path: ", member.get());
    }
    return append(indexed, std::move(member), std::move(parts));
}

// Walks every member header in archive order; member data is not read.
bool index_archive(PyObject* module, PyObject* archive, const Limits& limits, Entries& indexed, bool native,
                   const proof::Result& proven) {
    const Names& names = names_of(module);
    Ref iterator = Ref::steal(PyObject_GetIter(archive));
    if (!iterator) {
        return false;
    }
    Ref expanded = Ref::borrow(names.zero);
    while (Ref member = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!check_member_count(module, indexed) || !index_member(module, std::move(member), limits, expanded, indexed, native)) {
            return false;
        }
    }
    // A gzip fault the proof pass met and the index did not: refused now,
    // before anything is written.
    if (!PyErr_Occurred() && proven.outcome == proof::Outcome::kFault) {
        proof::raise_fault(proven.fault);
        return false;
    }
    // The native gzip stream checks the rest of the stream unless the proof
    // pass did (gzip_stream.hpp).
    if (!gzip_stream::index_done(&state(module).gzip, archive, !PyErr_Occurred(),
                                 proven.outcome == proof::Outcome::kClean)) {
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
    explicit Spelling(const Names& names) : slash_(names.slash) {}

    // False with an exception set when the parts cannot be joined.
    bool join(PyObject* parts) {
        parts_ = parts;
        text_ = Ref::steal(PyUnicode_Join(slash_, parts));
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
    PyObject* slash_;
    PyObject* parts_ = nullptr;
    Ref text_;
    Py_ssize_t counted_ = 0;
    Py_ssize_t length_ = 0;
};

// The key under which two spellings land on the same file on a
// case-insensitive or normalising file system: NFC, then case folding.
Ref portable_key(PyObject* module, PyObject* spelling, bool native) {
    const Names& names = names_of(module);
    if (native) {
        Ref key = host::ascii_portable_key(spelling);
        if (key || PyErr_Occurred()) {
            return key;
        }
    }
    Ref unicodedata = lookup(module, &Names::unicodedata);
    Ref normalize = unicodedata ? attr(unicodedata.get(), names.normalize) : Ref();
    Ref normalized = normalize ? call(normalize.get(), {names.nfc, spelling}) : Ref();
    return normalized ? call_method(normalized.get(), names.casefold) : Ref();
}

// Whether the single top-level directory is to be stripped: there is one
// first part, and no regular file lies directly at the top.
int strips_common_root(const Names& names, const Entries& indexed) {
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

// The plan's paths as one tree, while the portable keys are the standard
// library's: a node per distinct portable key of a sub-path, reached from
// its parent by the key of its last part, since the key of a sub-path is the
// keys of its parts joined with "/" ("/" neither composes under NFC nor
// changes under case folding, and no part holds one).  Each node keeps the
// part it was first spelled with, whether a planned entry ends there and
// whether that entry is a regular file.
//
// An entry whose sub-path is spelled otherwise than its key was first met
// ends the plan, so every node walked by an entry that passed is spelled as
// it was first met: a child can be found by its spelling as well, and a part
// met again costs no key.  One open-addressed table of node numbers serves
// both lookups; a node whose key is its spelling (most ASCII) has one slot.
// About 24 bytes a node: memory and time grow with the number of parts, and
// each part's key is computed once per distinct sub-path.
class PathTrees {
  public:
    // Whether the tree can stand for the keys of these entries: every part
    // an exact str without "/", and normalize the standard library's.
    static bool apply(const Entries& indexed, bool native) {
        if (!native) {
            return false;
        }
        for (const Entry& entry : indexed) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entry.parts.get()); ++i) {
                PyObject* part = PyTuple_GET_ITEM(entry.parts.get(), i);
                if (!PyUnicode_CheckExact(part) ||
                    PyUnicode_FindChar(part, '/', 0, PyUnicode_GET_LENGTH(part), 1) != -1) {
                    return false;
                }
            }
        }
        return true;
    }

    // Room for `parts` parts at most.  False with an exception set on error.
    bool start(PyObject* module, std::size_t parts) {
        names_ = &names_of(module);
        Ref unicodedata = lookup(module, &Names::unicodedata);
        normalize_ = unicodedata ? attr(unicodedata.get(), names_->normalize) : Ref();
        computed_ = Ref::steal(PyDict_New());
        if (!normalize_ || !computed_) {
            return false;
        }
        try {
            // Reserved whole: no growth leaves half a vector unused.
            parts = std::min(parts, kMostNodes);
            nodes_.reserve(parts + 1);
            nodes_.push_back({nullptr, 0, 0});  // node 0: the empty path
            std::size_t slots = kFirstSlots;
            while (slots / 4 * 3 < parts + 2) {
                slots *= 2;
            }
            slots_.assign(slots, 0);
            keys_.emplace_back();  // key 0: the node's spelling
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    // Walks the parts of an entry about to be planned: its node (made as
    // needed) into `node`, and whether one of its sub-paths is spelled
    // otherwise than its key was first met.  False with an exception set on
    // error.  The tree holds `parts` from here on.
    bool walk(Ref parts, std::uint32_t& node, bool& collides) {
        try {
            held_.push_back(std::move(parts));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        PyObject* tuple = held_.back().get();
        node = 0;
        collides = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
            PyObject* part = PyTuple_GET_ITEM(tuple, i);  // held by `held_`
            // An exact str's hash: computed once, cached in the object, never fails.
            const Py_hash_t part_hash = PyObject_Hash(part);
            std::uint32_t child = find(node, part, part_hash, kBySpelling);
            if (child != 0) {
                node = child;
                continue;
            }
            Ref key = key_of(part);
            if (!key) {
                return false;
            }
            const bool own = key.get() == part;
            const Py_hash_t key_hash = own ? part_hash : PyObject_Hash(key.get());
            child = find(node, key.get(), key_hash, kByKey);
            if (child != 0) {
                collides = true;  // found by its key, not by its spelling
                node = child;
                continue;
            }
            if (!add(node, part, part_hash, own ? Ref() : std::move(key), key_hash, child)) {
                return false;
            }
            node = child;
        }
        return true;
    }

    // Marks the entry ending at `node` planned; false when an entry planned
    // before has the same key.
    bool plan(std::uint32_t node) {
        Node& n = nodes_[node];
        const bool first = (n.flags & kPlanned) == 0;
        n.flags |= kPlanned;
        return first;
    }

    void mark_file(std::uint32_t node) { nodes_[node].flags |= kFile; }

    // Whether a planned regular file has the key of a sub-path above `node`.
    bool below_file(std::uint32_t node) const {
        for (node = nodes_[node].parent; node != 0; node = nodes_[node].parent) {
            if (nodes_[node].flags & kFile) {
                return true;
            }
        }
        return false;
    }

  private:
    struct Node {
        PyObject* spelling;   // the part first met, held by `held_`
        std::uint32_t parent;
        std::uint32_t flags;  // kPlanned, kFile, and the key's number in `keys_`
    };
    // A slot holds a node's number shifted left twice, and whether it finds
    // the node by its spelling, by its key, or both; 0 is an empty slot.
    static constexpr std::uint32_t kBySpelling = 1;
    static constexpr std::uint32_t kByKey = 2;
    static constexpr std::uint32_t kPlanned = 1;
    static constexpr std::uint32_t kFile = 2;
    static constexpr std::uint32_t kKeyShift = 2;
    static constexpr std::size_t kFirstSlots = 1024;  // a power of two
    static constexpr std::size_t kMostNodes = (std::size_t{1} << 30) - 1;

    PyObject* key_at(const Node& n) const {
        const std::uint32_t index = n.flags >> kKeyShift;
        return index == 0 ? n.spelling : keys_[index].get();
    }

    static std::size_t slot_hash(std::uint32_t parent, Py_hash_t hash) {
        std::uint64_t h = static_cast<std::uint64_t>(hash) ^ (parent * 0x9E3779B97F4A7C15ull);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }

    // The child of `parent` reached by `text` (by spelling or by key, as
    // `by` says), or 0.  Exact str compares run no Python code.
    std::uint32_t find(std::uint32_t parent, PyObject* text, Py_hash_t hash, std::uint32_t by) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = slot_hash(parent, hash) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) {
                return 0;
            }
            if ((slot & by) == 0) {
                continue;
            }
            const std::uint32_t number = slot >> 2;
            const Node& n = nodes_[number];
            if (n.parent != parent) {
                continue;
            }
            PyObject* other = by == kBySpelling ? n.spelling : key_at(n);
            if (other == text || (PyObject_Hash(other) == hash && PyUnicode_Compare(other, text) == 0)) {
                return number;
            }
        }
    }

    void insert(std::uint32_t slot, std::size_t hash) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i] != 0) {
            i = (i + 1) & mask;
        }
        slots_[i] = slot;
    }

    // A new child of `parent`; `key` empty when the key is the spelling.
    bool add(std::uint32_t parent, PyObject* part, Py_hash_t part_hash, Ref key, Py_hash_t key_hash,
             std::uint32_t& child) {
        try {
            if (nodes_.size() >= kMostNodes || keys_.size() >= kMostNodes) {
                throw std::bad_alloc();
            }
            // Slots are at most three quarters full.
            if ((used_ + 2) * 4 > slots_.size() * 3) {
                grow();
            }
            std::uint32_t key_index = 0;
            if (key) {
                key_index = static_cast<std::uint32_t>(keys_.size());
                keys_.push_back(std::move(key));
            }
            child = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back({part, parent, key_index << kKeyShift});
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        const std::uint32_t number = child << 2;
        if (nodes_[child].flags >> kKeyShift == 0) {
            insert(number | kBySpelling | kByKey, slot_hash(parent, part_hash));
            used_ += 1;
        } else {
            insert(number | kBySpelling, slot_hash(parent, part_hash));
            insert(number | kByKey, slot_hash(parent, key_hash));
            used_ += 2;
        }
        return true;
    }

    // Doubles the table and puts every slot in again.
    void grow() {
        std::vector<std::uint32_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        for (std::uint32_t slot : old) {
            if (slot == 0) {
                continue;
            }
            const Node& n = nodes_[slot >> 2];
            PyObject* text = (slot & kBySpelling) ? n.spelling : key_at(n);
            insert(slot, slot_hash(n.parent, PyObject_Hash(text)));
        }
    }

    // unicodedata.normalize("NFC", part).casefold(), computed once per
    // distinct text: a key that is not its part's own text is kept in
    // `computed_`, so parts of the same text share one key object.
    Ref key_of(PyObject* part) {
        Ref key = host::ascii_portable_key(part);
        if (key.get() == part || (!key && PyErr_Occurred())) {
            return key;
        }
        Ref known;
        const int found = dict_get(computed_.get(), part, known);
        if (found < 0) {
            return {};
        }
        if (found > 0) {
            key = std::move(known);
        } else {
            if (!key) {
                Ref normalized = call(normalize_.get(), {names_->nfc, part});
                key = normalized ? call_method(normalized.get(), names_->casefold) : Ref();
            }
            if (!key || PyDict_SetItem(computed_.get(), part, key.get()) < 0) {
                return {};
            }
        }
        // A key of the part's own text is the part: its node needs no key of its own.
        return PyUnicode_CheckExact(key.get()) && PyUnicode_Compare(key.get(), part) == 0 ? Ref::borrow(part)
                                                                                          : std::move(key);
    }

    const Names* names_ = nullptr;
    Ref normalize_;
    Ref computed_;  // part -> key, for keys that differ from their part
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> slots_;
    std::size_t used_ = 0;
    std::vector<Ref> keys_;  // the keys that are not their node's spelling
    std::vector<Ref> held_;  // the parts tuples the nodes' spellings come from
};

// Every leading sub-path of the entry must keep the spelling under which its
// key was first met.  The sub-paths are keyed by their whole text (the
// calls a replaced normalize gets).
bool check_spellings(PyObject* module, const Entry& entry, Spelling& spelling, PyObject* spellings, bool native) {
    const Names& names = names_of(module);
    for (Py_ssize_t end = 1; end <= PyTuple_GET_SIZE(entry.parts.get()); ++end) {
        Ref text = spelling.head(end);
        Ref key = text ? portable_key(module, text.get(), native) : Ref();
        if (!key) {
            return false;
        }
        Ref stored;
        const int found = dict_get(spellings, key.get(), stored);
        if (found <= 0) {
            if (found < 0 || PyDict_SetItem(spellings, key.get(), text.get()) < 0) {
                return false;
            }
            continue;
        }
        int same = PyObject_RichCompareBool(stored.get(), text.get(), Py_EQ);
        if (same <= 0) {
            return same == 0 && reject_member(names, "Portable archive path collision: ", entry.member.get());
        }
    }
    return true;
}

// One entry against the paths planned before it, by the keys of their texts.
bool plan_by_text(PyObject* module, Entry entry, PyObject* seen, PyObject* spellings, Entries& planned, bool native) {
    const Names& names = names_of(module);
    Spelling spelling(names);
    Ref key = spelling.join(entry.parts.get()) ? portable_key(module, spelling.full(), native) : Ref();
    if (!key) {
        return false;
    }
    int duplicate = PySet_Contains(seen, key.get());
    if (duplicate != 0) {
        return duplicate > 0 && reject_member(names, "Duplicate archive path: ", entry.member.get());
    }
    if (PySet_Add(seen, key.get()) < 0 || !check_spellings(module, entry, spelling, spellings, native)) {
        return false;
    }
    return append(planned, std::move(entry.member), std::move(entry.parts));
}

// The same through the trees; `nodes` gets the entry's spelled node.
bool plan_in_trees(PyObject* module, Entry entry, PathTrees& trees, Entries& planned, std::vector<std::uint32_t>& nodes) {
    const Names& names = names_of(module);
    std::uint32_t node;
    bool collides;
    if (!trees.walk(Ref::borrow(entry.parts.get()), node, collides)) {
        return false;
    }
    if (!trees.plan(node)) {
        return reject_member(names, "Duplicate archive path: ", entry.member.get());
    }
    if (collides) {
        return reject_member(names, "Portable archive path collision: ", entry.member.get());
    }
    try {
        nodes.push_back(node);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    return append(planned, std::move(entry.member), std::move(entry.parts));
}

// No entry may need a planned regular file to be a directory above it, by
// the keys of the texts.
bool check_conflicts_by_text(PyObject* module, const Entries& planned, bool native) {
    const Names& names = names_of(module);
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
        Spelling spelling(names);
        Ref key = spelling.join(entry.parts.get()) ? portable_key(module, spelling.full(), native) : Ref();
        if (!key || PySet_Add(file_keys.get(), key.get()) < 0) {
            return false;
        }
    }
    for (const Entry& entry : planned) {
        const Py_ssize_t count = PyTuple_GET_SIZE(entry.parts.get());
        Spelling spelling(names);
        if (count > 1 && !spelling.join(entry.parts.get())) {
            return false;
        }
        for (Py_ssize_t end = 1; end < count; ++end) {
            Ref text = spelling.head(end);
            Ref key = text ? portable_key(module, text.get(), native) : Ref();
            int conflict = key ? PySet_Contains(file_keys.get(), key.get()) : -1;
            if (conflict != 0) {
                return conflict > 0 && reject("Archive file path conflicts with a directory");
            }
        }
    }
    return true;
}

// The same through the trees.
bool check_conflicts_in_trees(PyObject* module, const Entries& planned, PathTrees& trees,
                              const std::vector<std::uint32_t>& nodes) {
    const Names& names = names_of(module);
    for (std::size_t i = 0; i < planned.size(); ++i) {
        int is_file = member_is(planned[i].member.get(), names.isfile);
        if (is_file < 0) {
            return false;
        }
        if (is_file > 0) {
            trees.mark_file(nodes[i]);
        }
    }
    for (std::uint32_t node : nodes) {
        if (trees.below_file(node)) {
            return reject("Archive file path conflicts with a directory");
        }
    }
    return true;
}

// Each indexed entry, with the common root taken off when it is stripped,
// against the paths planned before it; then no planned file may lie above
// another entry.  Entries left with no path (nameless directories, the
// stripped root itself) are not planned.
bool plan_entries(PyObject* module, const Entries& indexed, bool strip, Entries& planned, bool native) {
    const bool in_trees = PathTrees::apply(indexed, native);
    std::size_t parts = 0;
    for (const Entry& entry : indexed) {
        parts += static_cast<std::size_t>(PyTuple_GET_SIZE(entry.parts.get()));
    }
    PathTrees trees;
    std::vector<std::uint32_t> nodes;
    Ref seen = Ref::steal(PySet_New(nullptr));
    Ref spellings = Ref::steal(PyDict_New());
    if (!seen || !spellings || (in_trees && !trees.start(module, parts))) {
        return false;
    }
    for (const Entry& entry : indexed) {
        const Py_ssize_t count = PyTuple_GET_SIZE(entry.parts.get());
        Ref relative = strip && count > 0 ? Ref::steal(PyTuple_GetSlice(entry.parts.get(), 1, count))
                                          : Ref::borrow(entry.parts.get());
        if (!relative) {
            return false;
        }
        if (PyTuple_GET_SIZE(relative.get()) == 0) {
            continue;
        }
        Entry next{Ref::borrow(entry.member.get()), std::move(relative)};
        bool ok;
        if (in_trees) {
            ok = plan_in_trees(module, std::move(next), trees, planned, nodes);
        } else {
            ok = plan_by_text(module, std::move(next), seen.get(), spellings.get(), planned, native);
        }
        if (!ok) {
            return false;
        }
    }
    return in_trees ? check_conflicts_in_trees(module, planned, trees, nodes)
                    : check_conflicts_by_text(module, planned, native);
}

// --- writing ----------------------------------------------------------------

// The resolved parent must lie at or below the root, by whole path parts.
// `known_dir` is set when resolving proved `parent` itself a directory.
//
// A resolution that followed a link and then met a path longer than the
// system accepts proves nothing: realpath goes on with the text where it
// could not look, while the kernel walks the shorter path through the links
// and may follow one more, out of the destination (links planted in it
// beforehand can arrange that).  Such a parent is refused as leaving too.
bool check_containment(PathCalls& paths, PyObject* root, PyObject* parent, PyObject* member, bool& known_dir) {
    bool long_after_link = false;
    Ref resolved = paths.realpath(parent, known_dir, &long_after_link);
    Ref common = resolved ? paths.commonpath(root, resolved.get()) : Ref();
    if (!common) {
        return false;
    }
    int outside = compare(common.get(), root, Py_NE);
    if (outside < 0) {
        return false;
    }
    return (outside == 0 && !long_after_link) ||
           reject_member(paths.names(), "Archive path leaves destination: ", member);
}

bool write_directory(PathCalls& paths, PyObject* target, PyObject* member) {
    int link = truth(paths.islink(target));
    if (link != 0) {
        return link > 0 && reject_member(paths.names(), "Archive directory is a link: ", member);
    }
    return paths.makedirs(target);
}

// Streams the member into `output` in blocks, stopping at the first block
// that would exceed the declared size.
bool copy_blocks(const Names& names, PyObject* source, PyObject* output, PyObject* member) {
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
        const int more = PyObject_IsTrue(block.get());
        if (more <= 0) {
            if (more < 0) {
                return false;
            }
            break;
        }
        const Py_ssize_t length = PyObject_Size(block.get());
        if (length < 0) {
            return false;
        }
        Ref length_object = Ref::steal(PyLong_FromSsize_t(length));
        copied = length_object ? Ref::steal(PyNumber_InPlaceAdd(copied.get(), length_object.get())) : Ref();
        if (!copied) {
            return false;
        }
        int over = compare(copied.get(), size.get(), Py_GT);
        if (over != 0) {
            return over > 0 && reject_member(names, "Archive member size mismatch: ", member);
        }
        if (!call_method(output, names.write, block.get())) {
            return false;
        }
    }
    int short_read = compare(copied.get(), size.get(), Py_NE);
    return short_read == 0 || (short_read > 0 && reject_member(names, "Archive member size mismatch: ", member));
}

// open(target, "xb") as the output, and the copy into it.  `created` tells
// whether the file was created, which decides the clean-up.
bool copy_into_new_file(PyObject* module, PyObject* source, PyObject* target, PyObject* member, bool& created) {
    const Names& names = names_of(module);
    Ref open = lookup(module, &Names::open);
    Ref output = open ? call(open.get(), {target, names.exclusive}) : Ref();
    if (!output) {
        return false;
    }
    created = true;
    Context context(names);
    if (!context.enter(output.get())) {
        return false;
    }
    return context.exit(copy_blocks(names, source, output.get(), member));
}

// After an error of the Exception family, the partly written file at
// `target` is removed and the same error raised again.  Other errors pass
// with no clean-up.
bool remove_partial_file(PyObject* module, PyObject* target) {
    const Names& names = names_of(module);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return false;
    }
    Handling handling;
    int is_file = truth(call_os_path(module, names.isfile, target));
    if (is_file < 0) {
        return false;
    }
    if (is_file > 0) {
        Ref remove = os_attr(module, names.remove);
        if (!remove || !call(remove.get(), {target})) {
            return false;
        }
    }
    return handling.reraise();
}

bool write_file(PyObject* module, PyObject* archive, PyObject* target, PyObject* member) {
    const Names& names = names_of(module);
    Ref source = call_method(archive, names.extractfile, member);
    if (!source) {
        return false;
    }
    if (source.get() == Py_None) {
        return reject_member(names, "Cannot read archive file: ", member);
    }
    Context context(names);
    if (!context.enter(source.get())) {
        return false;
    }
    bool created = false;
    bool ok = copy_into_new_file(module, source.get(), target, member, created);
    ok = context.exit(ok);
    return ok || (created && remove_partial_file(module, target));
}

bool write_entry(PyObject* module, PyObject* archive, PyObject* root, const Entry& entry, bool native) {
    const Names& names = names_of(module);
    PathCalls paths(module, native);
    Ref target = paths.join(root, entry.parts.get());
    Ref parent = target ? paths.dirname(target.get()) : Ref();
    bool known_dir = false;
    if (!parent || !check_containment(paths, root, parent.get(), entry.member.get(), known_dir) ||
        !paths.makedirs(parent.get(), known_dir)) {
        return false;
    }
    int is_dir = member_is(entry.member.get(), names.isdir);
    if (is_dir < 0) {
        return false;
    }
    return is_dir ? write_directory(paths, target.get(), entry.member.get())
                  : write_file(module, archive, target.get(), entry.member.get());
}

// The destination is resolved and created here, the first change to the
// file system; then the entries are written in archive order.
bool write_plan(PyObject* module, PyObject* archive, PyObject* destination, const Entries& planned, bool native) {
    PathCalls paths(module, native);
    // The destination is the caller's: where its links lead is where the
    // caller sends the archive, so no walk asks whether it is long after one.
    bool known_dir = false;
    Ref root = paths.realpath(destination, known_dir, nullptr);
    if (!root || !paths.makedirs(root.get(), known_dir)) {
        return false;
    }
    for (const Entry& entry : planned) {
        if (!write_entry(module, archive, root.get(), entry, native)) {
            return false;
        }
    }
    return true;
}

// --- the whole call -----------------------------------------------------------

// Everything done while the archive is open: the index, the plan, the writing.
bool extract_open_archive(PyObject* module, PyObject* archive, PyObject* destination, PyObject* strip_top_level,
                          const Limits& limits, bool native, const proof::Result& proven) {
    Entries indexed;
    if (!index_archive(module, archive, limits, indexed, native, proven)) {
        return false;
    }
    int strip = PyObject_IsTrue(strip_top_level);
    if (strip > 0) {
        strip = strips_common_root(names_of(module), indexed);
    }
    if (strip < 0) {
        return false;
    }
    Entries planned;
    return plan_entries(module, indexed, strip > 0, planned, native) &&
           write_plan(module, archive, destination, planned, native);
}

// The one decision of a call, made at its start: 1 for the native engine,
// 0 for the reference engine, -1 with an exception set (an audit hook
// raised).  The engine is made observable by the audit event
// "korvex_core.utils.safetar.engine", with "native" or "reference".
int decide_engine(PyObject* module) {
    State& s = state(module);
    int native = world::standard(s.world) && (s.host.groups & (host::kPaths | host::kNormalize)) ==
                                                (host::kPaths | host::kNormalize);
    if (native) {
        native = gzip_stream::may_serve(&s.gzip, PyModule_GetDict(module));
        if (native < 0) {
            return -1;
        }
    }
    if (PySys_Audit("korvex_core.utils.safetar.engine", "s", native ? "native" : "reference") < 0) {
        return -1;
    }
    return native;
}

PyObject* extract_impl(PyObject* module, PyObject* const* args) {
    PyObject* archive = args[0];
    PyObject* destination = args[1];
    PyObject* strip_top_level = args[2];
    PyObject* max_bytes = args[3];
    int native = decide_engine(module);
    if (native < 0) {
        return nullptr;
    }
    Limits limits;
    if (!choose_limits(module, max_bytes, limits)) {
        return nullptr;
    }
    Ref size = measure(module, archive);
    if (!size) {
        return nullptr;
    }
    int over = compare(size.get(), limits.archive.get(), Py_GT);
    if (over != 0) {
        return over > 0 ? (reject("Archive exceeds compressed size limit"), nullptr) : nullptr;
    }
    // The proof pass, before any reader opens the archive.
    proof::Result proven;
    const gzip_stream::State& gzip = state(module).gzip;
    if (!proof::over(archive, PyBytes_Check(archive), gzip.reserved_flags_ignored, gzip.header_crc_checked, proven)) {
        return nullptr;
    }
    if (proven.outcome == proof::Outcome::kRefused) {
        proof::raise_refusal(proven.verdict);
        return nullptr;
    }
    Ref opened = open_archive(module, archive, native > 0);
    if (!opened) {
        return nullptr;
    }
    Context context(names_of(module));
    if (!context.enter(opened.get())) {
        return nullptr;
    }
    bool ok = extract_open_archive(module, opened.get(), destination, strip_top_level, limits, native > 0, proven);
    if (!context.exit(ok)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The module

#define KORVEX_NATIVE(impl, arity)                                                                           \
    {"_impl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry<impl, arity>)), METH_FASTCALL, \
     nullptr}

FunctionDef parts_def = {"_parts", "name: 'str'", "name", "'tuple[str, ...]'", nullptr, KORVEX_NATIVE(parts_impl, 1)};

FunctionDef extract_def = {
    "extract_tar_gz_safely",
    "archive: 'Union[str, bytes]', destination: 'str', *, strip_top_level: 'bool' = False, "
    "max_bytes: 'Optional[int]' = None",
    "archive, destination, strip_top_level, max_bytes",
    "'None'",
    "Extract only regular files/directories after validating the entire tar index.\n"
    "\n"
    "    ``archive`` is a path or the archive's bytes. Paths, portable-name collisions,\n"
    "    links, special entries and expanded sizes are checked before writing any member.\n"
    "    The destination must be controlled by the caller; existing files are never\n"
    "    overwritten. ``max_bytes`` replaces all three size limits, for archives the\n"
    "    platform itself bounds (an agent bundle may be up to 2 GiB).\n"
    "    ",
    KORVEX_NATIVE(extract_impl, 4),
};

#undef KORVEX_NATIVE

int safetar_exec(PyObject* module) {
    State& s = state(module);
    if (!init_names(s.names)) {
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
    Ref parts = make_function(module, parts_def);
    if (!set_global(module, "_parts", parts.get())) {
        return -1;
    }
    // What _parts runs, so that a call of it can be known for a call of its
    // native side.
    s.names.builtins = builtins_of(parts.get()).release();
    PyObject* closure = PyFunction_GetClosure(parts.get());
    if (s.names.builtins == nullptr || closure == nullptr || !PyTuple_Check(closure)) {
        return -1;
    }
    s.names.parts_code = Py_NewRef(PyFunction_GetCode(parts.get()));
    s.names.parts_impl = PyCell_Get(PyTuple_GET_ITEM(closure, 0));
    if (s.names.parts_impl == nullptr) {
        return -1;
    }
    Ref extract = make_function(module, extract_def);
    if (!set_global(module, "extract_tar_gz_safely", extract.get())) {
        return -1;
    }
    host::capture(s.host, PyModule_GetDict(module));
    if (!gzip_stream::init(module, &s.gzip)) {
        return -1;
    }
    // Everything the steps reach, as it is now: the world each call compares
    // with at its start.  The roots are the module-level names the steps
    // read (open and the import machinery as builtins), and the names they
    // read on what they get back.
    Ref attributes = Ref::steal(PyList_New(0));
    if (!attributes) {
        return -1;
    }
    for (const auto& text : kTexts) {
        if (PyList_Append(attributes.get(), s.names.*text.slot) < 0) {
            return -1;
        }
    }
    return world::capture(s.world, PyModule_GetDict(module), s.names.builtins,
                          {"io", "os", "tarfile", "unicodedata", "open", "__import__"}, {"_parts"}, attributes.get(),
                          {"__iter__", "__next__", "__getattribute__", "__getattr__", "__init__", "__new__", "__del__",
                           "__fspath__", "__bool__", "__len__", "__eq__", "__hash__"})
               ? 0
               : -1;
}

PyModuleDef_Slot safetar_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_entry<safetar_exec>)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef safetar_module = {
    PyModuleDef_HEAD_INIT,
    "korvex_core.utils.safetar",
    "Bounded extraction for archives supplied to SDK plugin, checkpoint and bundle loaders.",
    sizeof(State),
    nullptr,
    safetar_slots,
    safetar_traverse,
    safetar_clear,
    safetar_free,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_safetar() { return PyModuleDef_Init(&korvex::safetar_module); }
