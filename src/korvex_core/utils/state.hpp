// safetar's module state: the interned names the steps use, the state of
// each part, and the few helpers every part calls the host with.
#pragma once

#include "korvex_native.hpp"
#include "world.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace korvex {
namespace {

// Interned names and constants used at call time, kept in the module state:
// the interned texts (member, text), then the other constants.
#define KORVEX_SAFETAR_TEXTS(X)                                                                                     \
    X(startswith, "startswith") X(split, "split") X(slash, "/") X(backslash, "\\") X(empty, "") X(dot, ".")         \
    X(dotdot, "..") X(colon, ":") X(io, "io") X(os, "os") X(tarfile, "tarfile") X(unicodedata, "unicodedata")       \
    X(parts, "_parts") X(open, "open") X(max_archive_bytes, "MAX_ARCHIVE_BYTES")                                    \
    X(max_expanded_bytes, "MAX_EXPANDED_BYTES") X(max_member_bytes, "MAX_MEMBER_BYTES")                             \
    X(max_members, "MAX_MEMBERS") X(path, "path") X(getsize, "getsize") X(bytes_io, "BytesIO")                      \
    X(realpath, "realpath") X(makedirs, "makedirs") X(join, "join") X(dirname, "dirname")                           \
    X(commonpath, "commonpath") X(islink, "islink") X(isfile, "isfile") X(isdir, "isdir") X(remove, "remove")       \
    X(extractfile, "extractfile") X(read, "read") X(write, "write") X(normalize, "normalize")                       \
    X(casefold, "casefold") X(name, "name") X(size, "size") X(enter, "__enter__") X(exit, "__exit__")               \
    X(nfc, "NFC") X(gzip_mode, "r:gz") X(exclusive, "xb") X(kw_mode, "mode") X(kw_fileobj, "fileobj")               \
    X(kw_exist_ok, "exist_ok") X(throw_, "throw")

struct Names {
#define KORVEX_FIELD(member, text) PyObject* member;
    KORVEX_SAFETAR_TEXTS(KORVEX_FIELD)
#undef KORVEX_FIELD
    PyObject *nul, *leading_separators, *block, *zero, *open_fileobj, *open_name, *exist_ok;
    PyObject* builtins;  // the __builtins__ of the module's functions
    PyObject* within;    // kWithinSource's helper: the archive's with statement
};

constexpr NameText<Names> kTexts[] = {
#define KORVEX_TEXT(member, text) {&Names::member, text},
    KORVEX_SAFETAR_TEXTS(KORVEX_TEXT)
#undef KORVEX_TEXT
};
#undef KORVEX_SAFETAR_TEXTS

constexpr PyObject* Names::*kObjects[] = {&Names::nul,          &Names::leading_separators, &Names::block,
                                          &Names::zero,         &Names::open_fileobj,       &Names::open_name,
                                          &Names::exist_ok,     &Names::builtins,           &Names::within};

struct State {
    Names names;
    world::State world;
};

State& state(PyObject* module) { return *state_of<State>(module); }
const Names& names_of(PyObject* module) { return state(module).names; }

// The size of the blocks member data is copied in.
constexpr long kBlockBytes = 1048576;

bool init_names(Names& names) {
    return intern_texts(names, kTexts) && (names.nul = PyUnicode_FromStringAndSize("\0", 1)) &&
           (names.leading_separators = PyTuple_Pack(2, names.slash, names.backslash)) &&
           (names.block = PyLong_FromLong(kBlockBytes)) && (names.zero = PyLong_FromLong(0)) &&
           (names.open_fileobj = PyTuple_Pack(2, names.kw_mode, names.kw_fileobj)) &&
           (names.open_name = PyTuple_Pack(2, names.kw_mode, names.name)) &&
           (names.exist_ok = PyTuple_Pack(1, names.kw_exist_ok));
}

int safetar_traverse(PyObject* module, visitproc visit, void* arg) {
    State* s = state_of<State>(module);
    if (s == nullptr) {
        return 0;
    }
    const int visited = visit_names(s->names, kTexts, kObjects, visit, arg);
    return visited != 0 ? visited : world::traverse(s->world, visit, arg);
}

int safetar_clear(PyObject* module) {
    State* s = state_of<State>(module);
    if (s != nullptr) {
        clear_names(s->names, kTexts, kObjects);
        world::clear(s->world);
    }
    return 0;
}

void safetar_free(void* module) { safetar_clear(static_cast<PyObject*>(module)); }

// A module-level name, read from the namespace now.
Ref lookup(PyObject* module, PyObject* Names::*name) {
    const Names& names = names_of(module);
    return lookup_global(module, names.builtins, names.*name);
}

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

// os.path.<name> as the module namespace holds it now.
Ref os_path(PyObject* module, PyObject* name) {
    Ref os = lookup(module, &Names::os);
    Ref path = os ? attr(os.get(), names_of(module).path) : Ref();
    return path ? attr(path.get(), name) : Ref();
}

Ref call_os_path(PyObject* module, PyObject* name, PyObject* arg) {
    Ref function = os_path(module, name);
    return function ? call(function.get(), {arg}) : Ref();
}

// A member record with its path parts (its path below the destination, once
// planned).
struct Entry {
    Ref member;
    Ref parts;
    Ref size;  // a regular file's size as the index read it; null for a directory
};
using Entries = std::vector<Entry>;

bool append(Entries& entries, Ref member, Ref parts, Ref size) {
    return guarded(false, [&] {
        entries.push_back({std::move(member), std::move(parts), std::move(size)});
        return true;
    });
}

}  // namespace
}  // namespace korvex
