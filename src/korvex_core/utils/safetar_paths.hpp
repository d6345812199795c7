// Native forms of the path operations of safetar's writing phase.
//
// The writing phase calls os.path.realpath, os.makedirs, os.path.join,
// os.path.dirname, os.path.commonpath and os.path.islink through the module's
// `os` for every entry.  While every function those calls would run, and
// every module global and builtin they read, is still the object the
// standard library put there when safetar was executed, the same work is
// done here, giving the same results and raising the same errors: the same
// system calls on the same paths, except that realpath of a directory path
// with no link on it takes one call that proves exactly that (see
// plain_directory).  Each use checks the names afresh: a dictionary lookup
// and an identity test per name when a namespace has changed since the last
// use, else a look at each namespace's version; the moment anything is
// rebound or patched the Python-level function is called exactly as before.
//
// A native form may also decline an input it does not handle exactly (not an
// exact str or bytes, a NUL, text without a UTF-8 form, a symbolic-link
// chain or directory chain too deep to follow here) or an error it does not
// raise itself (readlink or getcwd failing inside realpath): the genuine
// function then runs from the start.  Those functions only read the file
// system, so running them again is the same as running them once.
//
// The references are kept in the module state (multi-phase init: every
// executed module has its own, traversed by the collector), taken when the
// module is executed.  A reference is taken only when it is recognisably the
// standard library's own (a Python function defined in the expected module
// under the expected name, a builtin of `posix` or `_stat`, a module with
// the expected name): a patch already in place at that time disables the
// operations that depend on it instead of being taken for the real thing.
#pragma once

#include "korvex_native.hpp"

#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define KORVEX_HAVE_OPENAT2 1
#endif

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvex {
namespace {
namespace paths {

// --- what is checked ------------------------------------------------------------

// The operations that have a native form.
enum Op : unsigned {
    kRealpath = 1u << 0,
    kJoin = 1u << 1,
    kDirname = 1u << 2,
    kCommonpath = 1u << 3,
    kIslink = 1u << 4,
    kMakedirs = 1u << 5,
    kNormalize = 1u << 6,  // unicodedata.normalize, for the portable keys of ASCII text
    kAllOps = (1u << 7) - 1,
};
constexpr int kOpCount = 7;

// The namespaces names are looked up in.
enum Where : unsigned char { kSafetar, kOs, kPosixpath, kGenericpath, kStat, kUnicodedata, kBuiltins, kWhereCount };

enum Kind : unsigned char {
    kModule,    // the standard module named `what`, an exact module object
    kCallable,  // the function `what` defined in `home` (a Python function or a builtin of its C module)
    kCurdir,    // os.curdir, the text "."
    kBuiltin,   // absent from the namespace, and the builtin `key` in the builtins
};

// A constant table of ~55 rows, its fields in the order a row reads.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
struct Expected {
    Where where;
    const char* key;
    Kind kind;
    const char* what;
    Where home;
    unsigned ops;
};

constexpr unsigned kOsPathOps = kRealpath | kJoin | kDirname | kCommonpath | kIslink | kMakedirs;
#if PY_VERSION_HEX >= 0x030D0000
constexpr unsigned kRealpathSteps = 0;  // 3.13 resolves without posixpath's helpers
#else
constexpr unsigned kRealpathSteps = kRealpath;
#endif

const Expected expected[] = {
    // How safetar reaches os.path, and how the functions reach their modules.
    {kSafetar, "os", kModule, "os", kOs, kAllOps},
    {kOs, "path", kModule, "posixpath", kPosixpath, kAllOps},
    {kPosixpath, "os", kModule, "os", kOs, kOsPathOps},
    {kPosixpath, "stat", kModule, "stat", kStat, kRealpath | kIslink},
    {kPosixpath, "genericpath", kModule, "genericpath", kGenericpath, kJoin | kCommonpath},
    {kGenericpath, "os", kModule, "os", kOs, kMakedirs | kIslink},
    {kGenericpath, "stat", kModule, "stat", kStat, kMakedirs | kIslink},
    {kSafetar, "unicodedata", kModule, "unicodedata", kUnicodedata, kNormalize},
    {kUnicodedata, "normalize", kCallable, "normalize", kUnicodedata, kNormalize},
    // posixpath's functions and helpers.
    {kPosixpath, "realpath", kCallable, "realpath", kPosixpath, kRealpath},
#if PY_VERSION_HEX < 0x030D0000
    {kPosixpath, "_joinrealpath", kCallable, "_joinrealpath", kPosixpath, kRealpath},
    {kPosixpath, "isabs", kCallable, "isabs", kPosixpath, kRealpath},
    {kPosixpath, "abspath", kCallable, "abspath", kPosixpath, kRealpath},
    {kPosixpath, "normpath", kCallable, "normpath", kPosixpath, kRealpath},
#endif
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
    // normpath of 3.11 and 3.12 goes through os.fsencode and os.fsdecode
    // (closures) for bytes: bytes are declined there instead.
    {kPosixpath, "_path_normpath", kCallable, "_path_normpath", kOs, kRealpath},
#endif
    {kPosixpath, "join", kCallable, "join", kPosixpath, kRealpathSteps | kJoin},
    {kPosixpath, "split", kCallable, "split", kPosixpath, kRealpathSteps | kMakedirs},
    {kPosixpath, "_get_sep", kCallable, "_get_sep", kPosixpath, kRealpathSteps | kJoin | kDirname | kMakedirs},
    {kPosixpath, "dirname", kCallable, "dirname", kPosixpath, kDirname},
    {kPosixpath, "commonpath", kCallable, "commonpath", kPosixpath, kCommonpath},
#if PY_VERSION_HEX >= 0x030C0000
    {kPosixpath, "islink", kCallable, "islink", kGenericpath, kIslink},  // genericpath's since 3.12
#else
    {kPosixpath, "islink", kCallable, "islink", kPosixpath, kIslink},
#endif
    {kPosixpath, "exists", kCallable, "exists", kGenericpath, kMakedirs},
    {kPosixpath, "isdir", kCallable, "isdir", kGenericpath, kMakedirs},
    // os.
    {kOs, "fspath", kCallable, "fspath", kOs, kOsPathOps},
    {kOs, "lstat", kCallable, "lstat", kOs, kRealpath | kIslink},
    {kOs, "readlink", kCallable, "readlink", kOs, kRealpath},
    {kOs, "getcwd", kCallable, "getcwd", kOs, kRealpath},
    {kOs, "getcwdb", kCallable, "getcwdb", kOs, kRealpath},
    {kOs, "stat", kCallable, "stat", kOs, kMakedirs},
    {kOs, "makedirs", kCallable, "makedirs", kOs, kMakedirs},
    {kOs, "mkdir", kCallable, "mkdir", kOs, kMakedirs},
    {kOs, "curdir", kCurdir, ".", kOs, kMakedirs},
    // stat.
    {kStat, "S_ISLNK", kCallable, "S_ISLNK", kStat, kRealpath | kIslink},
    {kStat, "S_ISDIR", kCallable, "S_ISDIR", kStat, kMakedirs},
    // Builtins the functions read, which a module global of the same name
    // would shadow.
    {kPosixpath, "isinstance", kBuiltin, nullptr, kBuiltins, kOsPathOps},
    {kPosixpath, "bytes", kBuiltin, nullptr, kBuiltins, kOsPathOps},
    {kPosixpath, "len", kBuiltin, nullptr, kBuiltins, kDirname | kMakedirs},
    {kPosixpath, "map", kBuiltin, nullptr, kBuiltins, kJoin | kCommonpath},
    {kPosixpath, "OSError", kBuiltin, nullptr, kBuiltins, kRealpath | kIslink},
    {kPosixpath, "ValueError", kBuiltin, nullptr, kBuiltins, kIslink | kCommonpath},
    {kPosixpath, "AttributeError", kBuiltin, nullptr, kBuiltins, kIslink},
    {kPosixpath, "tuple", kBuiltin, nullptr, kBuiltins, kCommonpath},
    {kPosixpath, "set", kBuiltin, nullptr, kBuiltins, kCommonpath},
    {kPosixpath, "min", kBuiltin, nullptr, kBuiltins, kCommonpath},
    {kPosixpath, "max", kBuiltin, nullptr, kBuiltins, kCommonpath},
    {kPosixpath, "enumerate", kBuiltin, nullptr, kBuiltins, kCommonpath},
    {kGenericpath, "OSError", kBuiltin, nullptr, kBuiltins, kMakedirs | kIslink},
    {kGenericpath, "ValueError", kBuiltin, nullptr, kBuiltins, kMakedirs | kIslink},
    {kGenericpath, "AttributeError", kBuiltin, nullptr, kBuiltins, kIslink},
    {kOs, "isinstance", kBuiltin, nullptr, kBuiltins, kMakedirs},
    {kOs, "bytes", kBuiltin, nullptr, kBuiltins, kMakedirs},
    {kOs, "FileExistsError", kBuiltin, nullptr, kBuiltins, kMakedirs},
    {kOs, "OSError", kBuiltin, nullptr, kBuiltins, kMakedirs},
};
constexpr std::size_t kExpected = sizeof(expected) / sizeof(expected[0]);
static_assert(kExpected <= 256, "rows are numbered in one byte");

// A dictionary's version: it takes the interpreter's next version number
// whenever the dictionary's contents change (a name added, removed or bound
// to another object) and is never reused, so an unchanged version means that
// every lookup in it gives what it gave before.
std::uint64_t version_of(PyObject* dict) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// What a captured name must still be at each use.  For a Python function,
// what it runs and its defaults are pinned too: assigning __code__ or
// __defaults__ changes the function without rebinding it.
struct Pinned {
    PyObject* value;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    std::uint64_t kwdefaults_version;  // to see __kwdefaults__ changed in place
};

// The outcome of the last lookup of every name: which operations found all
// their names as captured, and the version each namespace had then.
struct Looked {
    bool valid;
    unsigned ops;
    PyObject* globals;  // the namespace the module's functions read, by identity
    std::uint64_t versions[kWhereCount];
};

struct State {
    unsigned usable;  // the operations whose references were all captured
    PyObject* namespaces[kWhereCount];
    Pinned pinned[kExpected];
    Looked looked;
    // Per operation, the rows whose objects can change without a namespace
    // changing (a module's class, a Python function's code and defaults).
    std::uint8_t per_use[kOpCount][kExpected];
    std::uint8_t per_use_count[kOpCount];
};

PyObject* keys[kExpected];  // interned, for the life of the process

int state_traverse(PyObject* module, visitproc visit, void* arg) {
    State* state = static_cast<State*>(PyModule_GetState(module));
    if (state == nullptr) {
        return 0;
    }
    for (PyObject* ns : state->namespaces) {
        Py_VISIT(ns);
    }
    for (Pinned& p : state->pinned) {
        Py_VISIT(p.value);
        Py_VISIT(p.code);
        Py_VISIT(p.defaults);
        Py_VISIT(p.kwdefaults);
    }
    return 0;
}

int state_clear(PyObject* module) {
    State* state = static_cast<State*>(PyModule_GetState(module));
    if (state == nullptr) {
        return 0;
    }
    state->usable = 0;
    state->looked.valid = false;
    for (PyObject*& ns : state->namespaces) {
        Py_CLEAR(ns);
    }
    for (Pinned& p : state->pinned) {
        Py_CLEAR(p.value);
        Py_CLEAR(p.code);
        Py_CLEAR(p.defaults);
        Py_CLEAR(p.kwdefaults);
    }
    return 0;
}

void state_free(void* module) { state_clear(static_cast<PyObject*>(module)); }

// --- capturing, when the module is executed ---------------------------------------

bool module_named(PyObject* obj, const char* name) {
    if (obj == nullptr || !PyModule_CheckExact(obj)) {
        return false;
    }
    const char* actual = PyModule_GetName(obj);
    if (actual == nullptr) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(actual, name) == 0;
}

bool text_attr_is(PyObject* obj, const char* attribute, const char* text) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, attribute));
    if (!value) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(value.get()) && PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// A builtin function of the C module `module` named `name`.
bool is_c_function(PyObject* obj, const char* module, const char* name) {
    if (!PyCFunction_Check(obj)) {
        return false;
    }
    PyObject* self = PyCFunction_GET_SELF(obj);
    return self != nullptr && module_named(self, module) && text_attr_is(obj, "__name__", name);
}

// The C module whose functions a standard module re-exports.
const char* c_module_of(Where home) {
    switch (home) {
        case kOs:
            return "posix";
        case kStat:
            return "_stat";
        case kUnicodedata:
            return "unicodedata";
        default:
            return nullptr;
    }
}

bool capture_callable(State* state, const Expected& e, PyObject* value, Pinned& pinned) {
    if (PyFunction_Check(value)) {
        if (PyFunction_GET_GLOBALS(value) != state->namespaces[e.home]) {
            return false;
        }
        PyObject* code = PyFunction_GET_CODE(value);
        Ref builtins = Ref::steal(PyObject_GetAttrString(value, "__builtins__"));
        if (!builtins) {
            PyErr_Clear();
            return false;
        }
        if (!text_attr_is(code, "co_name", e.what) || builtins.get() != state->namespaces[kBuiltins] ||
            PyFunction_GET_CLOSURE(value) != nullptr) {
            return false;
        }
        pinned.code = Ref::borrow(code).release();
        pinned.defaults = Ref::borrow(PyFunction_GET_DEFAULTS(value)).release();
        PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(value);
        if (kwdefaults != nullptr) {
            pinned.kwdefaults = Ref::borrow(kwdefaults).release();
            pinned.kwdefaults_version = version_of(kwdefaults);
        }
        return true;
    }
    const char* c_module = c_module_of(e.home);
    return c_module != nullptr && is_c_function(value, c_module, e.what);
}

// A builtin as the interpreter defines it: a function of the builtins module
// or a static type of that name.
bool is_builtin(PyObject* value, const char* name) {
    if (PyType_Check(value)) {
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(value);
        return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, name) == 0;
    }
    return is_c_function(value, "builtins", name);
}

bool capture_one(State* state, const Expected& e, Pinned& pinned) {
    PyObject* ns = state->namespaces[e.where];
    PyObject* value = PyDict_GetItemWithError(ns, keys[&e - expected]);
    if (value == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    bool ok = false;
    switch (e.kind) {
        case kModule:
            ok = value != nullptr && PyModule_CheckExact(value) && PyModule_GetDict(value) == state->namespaces[e.home];
            break;
        case kCallable:
            ok = value != nullptr && capture_callable(state, e, value, pinned);
            break;
        case kCurdir:
            ok = value != nullptr && PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, e.what) == 0;
            break;
        case kBuiltin:
            if (value != nullptr) {
                return false;
            }
            value = PyDict_GetItemWithError(state->namespaces[kBuiltins], keys[&e - expected]);
            if (value == nullptr) {
                PyErr_Clear();
                return false;
            }
            ok = is_builtin(value, e.key);
            break;
    }
    if (ok) {
        pinned.value = Ref::borrow(value).release();
    }
    return ok;
}

// The standard modules, reached the way the functions reach them.
bool capture_namespaces(State* state, PyObject* safetar_ns) {
    PyObject* os = PyDict_GetItemString(safetar_ns, "os");
    if (!module_named(os, "os")) {
        return false;
    }
    PyObject* os_ns = PyModule_GetDict(os);
    PyObject* posixpath = PyDict_GetItemString(os_ns, "path");
    if (!module_named(posixpath, "posixpath")) {
        return false;
    }
    PyObject* posixpath_ns = PyModule_GetDict(posixpath);
    PyObject* genericpath = PyDict_GetItemString(posixpath_ns, "genericpath");
    PyObject* stat = PyDict_GetItemString(posixpath_ns, "stat");
    PyObject* unicodedata = PyDict_GetItemString(safetar_ns, "unicodedata");
    PyObject* builtins = PyEval_GetBuiltins();
    if (!module_named(genericpath, "genericpath") || !module_named(stat, "stat") ||
        !module_named(unicodedata, "unicodedata") || builtins == nullptr) {
        return false;
    }
    PyObject* found[kWhereCount] = {safetar_ns,
                                    os_ns,
                                    posixpath_ns,
                                    PyModule_GetDict(genericpath),
                                    PyModule_GetDict(stat),
                                    PyModule_GetDict(unicodedata),
                                    builtins};
    for (int i = 0; i < kWhereCount; ++i) {
        state->namespaces[i] = Ref::borrow(found[i]).release();
    }
    return true;
}

// The file-system encoding this code converts with: UTF-8 with
// surrogateescape, the interpreter's own on this platform.
bool utf8_file_system() {
    Ref sys = import_module("sys");
    Ref encoding = sys ? Ref::steal(PyObject_CallMethod(sys.get(), "getfilesystemencoding", nullptr)) : Ref();
    Ref errors = sys ? Ref::steal(PyObject_CallMethod(sys.get(), "getfilesystemencodeerrors", nullptr)) : Ref();
    if (!encoding || !errors) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(encoding.get()) && PyUnicode_CompareWithASCIIString(encoding.get(), "utf-8") == 0 &&
           PyUnicode_Check(errors.get()) && PyUnicode_CompareWithASCIIString(errors.get(), "surrogateescape") == 0;
}

// Takes the references for `module` (whose namespace is filled).  Only
// memory errors fail; anything unrecognised disables operations instead.
bool capture(PyObject* module) {
    State* state = static_cast<State*>(PyModule_GetState(module));
    if (state == nullptr) {
        return false;
    }
    state->usable = 0;
    state->looked.valid = false;
    for (std::size_t i = 0; i < kExpected; ++i) {
        if (interned(keys[i], expected[i].key) == nullptr) {
            return false;
        }
    }
    if (!utf8_file_system() || !capture_namespaces(state, PyModule_GetDict(module))) {
        return true;
    }
    unsigned usable = kAllOps;
    for (std::size_t i = 0; i < kExpected; ++i) {
        if (!capture_one(state, expected[i], state->pinned[i])) {
            usable &= ~expected[i].ops;
        }
    }
    for (int op = 0; op < kOpCount; ++op) {
        state->per_use_count[op] = 0;
        for (std::size_t i = 0; i < kExpected; ++i) {
            if ((expected[i].ops & (1u << op)) && (expected[i].kind == kModule || state->pinned[i].code != nullptr)) {
                state->per_use[op][state->per_use_count[op]++] = static_cast<std::uint8_t>(i);
            }
        }
    }
    // The module's own namespace is its functions' globals, read from them
    // at each use; no reference to it is kept here.
    Py_CLEAR(state->namespaces[kSafetar]);
    state->usable = usable;
    return true;
}

// --- checking, at each use ----------------------------------------------------------

bool still_pinned(const Pinned& p, PyObject* value) {
    if (p.code == nullptr) {
        return true;
    }
    return PyFunction_GET_CODE(value) == p.code && PyFunction_GET_DEFAULTS(value) == p.defaults &&
           PyFunction_GET_KW_DEFAULTS(value) == p.kwdefaults &&
           (p.kwdefaults == nullptr || version_of(p.kwdefaults) == p.kwdefaults_version);
}

PyObject* namespace_of(const State* state, const Function* self, Where where) {
    return where == kSafetar ? self->globals : state->namespaces[where];
}

bool looked_current(const State* state, const Function* self) {
    const Looked& looked = state->looked;
    if (!looked.valid || looked.globals != self->globals) {
        return false;
    }
    for (int i = 0; i < kWhereCount; ++i) {
        if (version_of(namespace_of(state, self, static_cast<Where>(i))) != looked.versions[i]) {
            return false;
        }
    }
    return true;
}

// Looks every name up again: the operations whose names are all the
// captured objects.
void look_up(State* state, const Function* self) {
    unsigned ops = state->usable;
    for (std::size_t i = 0; i < kExpected; ++i) {
        const Expected& e = expected[i];
        if (!(e.ops & ops)) {
            continue;
        }
        PyObject* value = PyDict_GetItemWithError(namespace_of(state, self, e.where), keys[i]);
        if (e.kind == kBuiltin) {
            if (value != nullptr) {
                ops &= ~e.ops;
                continue;
            }
            value = PyDict_GetItemWithError(state->namespaces[kBuiltins], keys[i]);
        }
        if (value == nullptr) {
            PyErr_Clear();
            ops &= ~e.ops;
        } else if (value != state->pinned[i].value) {
            ops &= ~e.ops;
        }
    }
    Looked& looked = state->looked;
    looked.ops = ops;
    looked.globals = self->globals;
    for (int i = 0; i < kWhereCount; ++i) {
        looked.versions[i] = version_of(namespace_of(state, self, static_cast<Where>(i)));
    }
    looked.valid = true;
}

// Whether `op` may run natively for a call by `self`: every name it
// depends on is what it was when the module was executed, and no trace or
// profile function would see the Python-level calls.  The names are looked
// up again only when a namespace has changed since the last lookup (its
// version tells); what no namespace records (a module's class, a function's
// code and defaults) is checked at every use.
bool genuine(const Function* self, unsigned op) {
    assert(op != 0 && (op & (op - 1)) == 0 && op <= kAllOps);  // one operation
    State* state = static_cast<State*>(self->module_state());
    if (state == nullptr || !(state->usable & op)) {
        return false;
    }
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr) {
        return false;
    }
    if (!looked_current(state, self)) {
        look_up(state, self);
    }
    if (!(state->looked.ops & op)) {
        return false;
    }
    const int index = __builtin_ctz(op);
    for (int row = 0; row < state->per_use_count[index]; ++row) {
        const std::size_t i = state->per_use[index][row];
        const Pinned& p = state->pinned[i];
        if ((expected[i].kind == kModule && !PyModule_CheckExact(p.value)) || !still_pinned(p, p.value)) {
            return false;
        }
    }
    return true;
}

// --- paths as bytes --------------------------------------------------------------------

enum class Outcome {
    kDone,      // the native form produced the result
    kDeclined,  // nothing observable happened: call the genuine function
    kFailed,    // an exception is set, as the genuine function raises it
};

// A path argument taken as its file-system bytes.  Only exact str (with a
// UTF-8 form) and exact bytes are taken, without NUL.
struct Path {
    std::string bytes;
    bool is_str = false;
};

bool take_path(PyObject* obj, Path& out) {
    const char* data;
    Py_ssize_t size;
    Ref encoded;
    if (PyUnicode_CheckExact(obj)) {
        out.is_str = true;
        if (PyUnicode_IS_ASCII(obj)) {
            data = static_cast<const char*>(PyUnicode_DATA(obj));
            size = PyUnicode_GET_LENGTH(obj);
        } else {
            // A new bytes object: unlike PyUnicode_AsUTF8, leaves the str
            // as it is.
            encoded = Ref::steal(PyUnicode_AsUTF8String(obj));
            if (!encoded) {
                PyErr_Clear();
                return false;
            }
            data = PyBytes_AS_STRING(encoded.get());
            size = PyBytes_GET_SIZE(encoded.get());
        }
    } else if (PyBytes_CheckExact(obj)) {
        out.is_str = false;
        data = PyBytes_AS_STRING(obj);
        size = PyBytes_GET_SIZE(obj);
    } else {
        return false;
    }
    if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
        return false;
    }
    out.bytes.assign(data, static_cast<std::size_t>(size));
    return true;
}

// The path as the genuine functions return it: str through the file-system
// decoding (as os.readlink and os.getcwd give text), else bytes.
Ref path_object(const std::string& bytes, bool is_str) {
    const Py_ssize_t size = static_cast<Py_ssize_t>(bytes.size());
    return Ref::steal(is_str ? PyUnicode_DecodeFSDefaultAndSize(bytes.data(), size)
                             : PyBytes_FromStringAndSize(bytes.data(), size));
}

bool starts_with_sep(std::string_view p) { return !p.empty() && p.front() == '/'; }

#if PY_VERSION_HEX < 0x030D0000
// posixpath.join(a, b)
std::string join(std::string a, std::string_view b) {
    if (starts_with_sep(b)) {
        return std::string(b);
    }
    if (a.empty() || a.back() == '/') {
        a += b;
    } else {
        a += '/';
        a += b;
    }
    return a;
}

#endif

// posixpath.split(p)
std::pair<std::string, std::string> split(std::string_view p) {
    const std::size_t cut = p.rfind('/') + 1;  // npos + 1 == 0
    std::string_view head = p.substr(0, cut);
    std::string_view tail = p.substr(cut);
    if (!head.empty() && head.find_first_not_of('/') != std::string_view::npos) {
        head.remove_suffix(head.size() - (head.find_last_not_of('/') + 1));
    }
    return {std::string(head), std::string(tail)};
}

int lstat_mode(const std::string& p, mode_t& mode) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        return -1;
    }
    mode = st.st_mode;
    return 0;
}

bool is_link(const std::string& p) {
    mode_t mode;
    return lstat_mode(p, mode) == 0 && S_ISLNK(mode);
}

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// os.readlink: at most MAXPATHLEN bytes, as posix reads them.
bool read_link(const std::string& p, std::string& target) {
    char buffer[MAXPATHLEN + 1];
    const ssize_t length = ::readlink(p.c_str(), buffer, MAXPATHLEN);
    if (length < 0) {
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

// os.getcwd / os.getcwdb
bool current_directory(std::string& out) {
    std::vector<char> buffer(1024);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            out.assign(buffer.data());
            return true;
        }
        if (errno != ERANGE) {
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

#if PY_VERSION_HEX < 0x030D0000
// posixpath.normpath, the pure form (the C form of 3.11 and 3.12 computes
// the same on POSIX).
std::string normpath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    int initial_slashes = starts_with_sep(path) ? 1 : 0;
    if (initial_slashes && path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
        initial_slashes = 2;
    }
    std::vector<std::string_view> comps;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find('/', start);
        std::string_view comp = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (!comp.empty() && comp != ".") {
            if (comp != ".." || (!initial_slashes && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
                comps.push_back(comp);
            } else if (!comps.empty()) {
                comps.pop_back();
            }
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    std::string out(static_cast<std::size_t>(initial_slashes), '/');
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += comps[i];
    }
    return out.empty() ? std::string(".") : out;
}
#endif

// --- realpath ------------------------------------------------------------------------

// Symbolic links resolved within one call: the path each resolved to, or
// none while it is being resolved (seeing it again then is a loop).
using Seen = std::unordered_map<std::string, std::pair<bool, std::string>>;

// How many links deep a chain is followed here before the genuine function
// is left to do it (it recurses, and may hit the interpreter's limit).
constexpr int kMaxLinkDepth = 32;

enum class Resolved { kOk, kNotOk, kDeclined };

// What a resolution saw besides its result.
struct Trace {
    bool last_dir = false;  // the latest lstat found a directory
    // An lstat, after a link had been followed, failed because the whole
    // path was longer than the system accepts (PATH_MAX).  realpath takes
    // that part for "not a link" and goes on with the text, while the
    // kernel, walking the shorter path through the links, may follow a link
    // there: the result says nothing about where that path leads.
    bool long_after_link = false;
};

// lstat(p) within a resolution that has met the links in `seen`.
bool lstat_traced(const std::string& p, mode_t& mode, const Seen& seen, Trace& trace) {
    const bool found = lstat_mode(p, mode) == 0;
    if (!found && errno == ENAMETOOLONG && p.size() >= PATH_MAX && !seen.empty()) {
        trace.long_after_link = true;
    }
    trace.last_dir = found && S_ISDIR(mode);
    return found;
}

#if PY_VERSION_HEX < 0x030D0000
// posixpath._joinrealpath(path, rest, strict=False, seen).
Resolved join_real(std::string& path, std::string_view rest, Seen& seen, int depth, Trace& trace) {
    if (depth > kMaxLinkDepth) {
        return Resolved::kDeclined;
    }
    if (starts_with_sep(rest)) {
        rest.remove_prefix(1);
        path = "/";
    }
    while (!rest.empty()) {
        const std::size_t cut = rest.find('/');
        std::string_view name = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!path.empty()) {
                auto [head, tail] = split(path);
                path = std::move(head);
                if (tail == "..") {
                    path = join(join(std::move(path), ".."), "..");
                }
            } else {
                path = "..";
            }
            continue;
        }
        std::string newpath = join(path, name);
        mode_t mode;
        const bool found_mode = lstat_traced(newpath, mode, seen, trace);
        if (!found_mode || !S_ISLNK(mode)) {
            path = std::move(newpath);
            continue;
        }
        auto found = seen.find(newpath);
        if (found != seen.end()) {
            if (found->second.first) {
                path = found->second.second;
                continue;
            }
            // A loop: the part resolved so far and the rest unchanged.
            path = join(std::move(newpath), rest);
            return Resolved::kNotOk;
        }
        seen[newpath] = {false, std::string()};
        std::string target;
        if (!read_link(newpath, target)) {
            return Resolved::kDeclined;  // os.readlink raises: the genuine function raises it
        }
        Resolved inner = join_real(path, target, seen, depth + 1, trace);
        if (inner == Resolved::kDeclined) {
            return inner;
        }
        if (inner == Resolved::kNotOk) {
            path = join(std::move(path), rest);
            return Resolved::kNotOk;
        }
        seen[newpath] = {true, path};
    }
    return Resolved::kOk;
}

// posixpath.realpath(filename) on the bytes of an exact str or bytes.
// `known_dir` tells whether the resolution met no link and its last lstat
// found the result itself to be a directory; `long_after_link` as Trace
// says.
bool resolve(const std::string& filename, std::string& out, bool& known_dir, bool& long_after_link) {
    std::string path;
    Seen seen;
    Trace trace;
    if (join_real(path, filename, seen, 0, trace) == Resolved::kDeclined) {
        return false;
    }
    known_dir = trace.last_dir && seen.empty();
    long_after_link = trace.long_after_link;
    // abspath
    if (!starts_with_sep(path)) {
        std::string cwd;
        if (!current_directory(cwd)) {
            return false;  // os.getcwd raises: the genuine function raises it
        }
        path = join(std::move(cwd), path);
    }
    out = normpath(path);
    return true;
}
#else
// posixpath.realpath(filename, strict=False) of 3.13: a stack of the parts
// still to resolve, where a marker after a link's path records what it
// resolved to.  `known_dir` as above.
bool resolve(const std::string& filename, std::string& out, bool& known_dir, bool& long_after_link) {
    Trace trace;
    struct Part {
        bool marker;
        std::string text;
    };
    std::vector<Part> rest;
    auto push_parts = [&rest](std::string_view text) {
        // text.split("/")[::-1]
        std::size_t end = text.size();
        for (;;) {
            const std::size_t cut = end == 0 ? std::string_view::npos : text.rfind('/', end - 1);
            const std::size_t start = cut == std::string_view::npos ? 0 : cut + 1;
            rest.push_back({false, std::string(text.substr(start, end - start))});
            if (cut == std::string_view::npos) {
                break;
            }
            end = cut;
        }
    };
    push_parts(filename);
    std::string path;
    if (starts_with_sep(filename)) {
        path = "/";
    } else if (!current_directory(path)) {
        return false;  // os.getcwd raises: the genuine function raises it
    }
    Seen seen;
    while (!rest.empty()) {
        Part name = std::move(rest.back());
        rest.pop_back();
        if (name.marker) {
            std::string link = std::move(rest.back().text);
            rest.pop_back();
            seen[link] = {true, path};
            continue;
        }
        if (name.text.empty() || name.text == ".") {
            continue;
        }
        if (name.text == "..") {
            path.erase(path.rfind('/'));
            if (path.empty()) {
                path = "/";
            }
            continue;
        }
        std::string newpath = path == "/" ? path + name.text : path + "/" + name.text;
        mode_t mode;
        const bool found_mode = lstat_traced(newpath, mode, seen, trace);
        if (!found_mode || !S_ISLNK(mode)) {
            path = std::move(newpath);
            continue;
        }
        auto found = seen.find(newpath);
        if (found != seen.end()) {
            path = found->second.first ? found->second.second : std::move(newpath);
            continue;
        }
        std::string target;
        if (!read_link(newpath, target)) {
            path = std::move(newpath);
            continue;
        }
        seen[newpath] = {false, std::string()};
        if (starts_with_sep(target)) {
            path = "/";
        }
        rest.push_back({false, std::move(newpath)});
        rest.push_back({true, std::string()});
        push_parts(target);
    }
    known_dir = trace.last_dir && seen.empty();
    long_after_link = trace.long_after_link;
    out = std::move(path);
    return true;
}
#endif

// Whether `p` is an absolute path in the form realpath returns (no empty,
// "." or ".." part, no "/" at the end, not starting with "//") that the
// kernel walks to a directory without meeting a symbolic link: one openat2
// with RESOLVE_NO_SYMLINKS over the whole path.  Then every lstat that
// realpath makes, one per leading part, finds a directory that is not a
// link, and realpath returns `p` itself.  Any other answer (a link on the
// way, a missing part, not a directory, too long, an error, a kernel
// without openat2) leaves it to the resolution, which starts afresh.
bool plain_directory(const std::string& p) {
#ifdef KORVEX_HAVE_OPENAT2
    static std::atomic<bool> unavailable{false};
    if (p.empty() || p.front() != '/' || p.size() >= PATH_MAX || unavailable.load(std::memory_order_relaxed)) {
        return false;
    }
    if (p.size() > 1) {
        std::size_t start = 1;
        for (;;) {
            const std::size_t end = p.find('/', start);
            const std::size_t size = end == std::string::npos ? end : end - start;
            const std::string_view part = std::string_view(p).substr(start, size);
            if (part.empty() || part == "." || part == "..") {
                return false;
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
    if (fd < 0) {
        if (errno == ENOSYS || errno == EPERM) {
            unavailable.store(true, std::memory_order_relaxed);  // refused by the kernel or a filter
        }
        return false;
    }
    ::close(static_cast<int>(fd));
    return true;
#else
    (void)p;
    return false;
#endif
}

// One resolution as realpath makes it, run with the interpreter lock
// released, as each of the genuine function's system calls does.
struct Walk {
    std::string resolved;
    bool ok = false;  // resolved here, not declined
    bool dir = false;
    bool too_long = false;
};

// False with MemoryError set when memory runs out.
bool walk_path(const std::string& bytes, Walk& walk) {
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        if (plain_directory(bytes)) {
            walk.resolved = bytes;
            walk.dir = true;
            walk.ok = true;
        } else {
            walk.ok = resolve(bytes, walk.resolved, walk.dir, walk.too_long);
        }
    } catch (const std::bad_alloc&) {
        no_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (no_memory) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

// os.path.realpath(path).  `*known_dir` is set when the result is the path
// itself, found a directory by the last system call made (no link met);
// `*long_after_link` as Trace says.
Outcome realpath(PyObject* obj, Ref& result, bool* known_dir = nullptr, bool* long_after_link = nullptr) {
    Path path;
    if (!take_path(obj, path)) {
        return Outcome::kDeclined;
    }
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
    if (!path.is_str) {
        return Outcome::kDeclined;
    }
#endif
    Walk walk;
    if (!walk_path(path.bytes, walk)) {
        return Outcome::kFailed;
    }
    if (!walk.ok) {
        return Outcome::kDeclined;
    }
    if (known_dir != nullptr) {
        *known_dir = walk.dir && walk.resolved == path.bytes;
    }
    if (long_after_link != nullptr) {
        *long_after_link = walk.too_long;
    }
    result = path_object(walk.resolved, path.is_str);
    return result ? Outcome::kDone : Outcome::kFailed;
}

// Whether resolving `obj` as realpath does meets a path too long after a
// link (Trace::long_after_link), for a resolution the genuine function has
// made: the same walk again, for what it saw.  False for whatever it does
// not resolve itself; an exception only when memory runs out.
Outcome long_after_link(PyObject* obj, bool& found) {
    found = false;
    Path path;
    if (!take_path(obj, path)) {
        return Outcome::kDeclined;
    }
    Walk walk;
    if (!walk_path(path.bytes, walk)) {
        return Outcome::kFailed;
    }
    found = walk.ok && walk.too_long;
    return Outcome::kDone;
}

// --- makedirs ------------------------------------------------------------------------

// How many missing directories are created here before the genuine
// function is left to do it (it recurses once per missing directory).
constexpr std::size_t kMaxMissing = 64;

// os.mkdir(name, 0o777) and the test os.makedirs(exist_ok=True) makes when it
// fails: accepted when `name` is a directory.  The audit event is os.mkdir's.
bool make_one(PyObject* name, const std::string& bytes) {
    if (PySys_Audit("os.mkdir", "Oii", name, 0777, -1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            return false;
        }
        if (is_dir(bytes)) {
            PyErr_Clear();
            return true;
        }
        return false;
    }
    if (::mkdir(bytes.c_str(), 0777) == 0) {
        return true;
    }
    const int error = errno;
    if (is_dir(bytes)) {
        return true;
    }
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    return false;
}

// os.makedirs(name, exist_ok=True).  The genuine function first walks up
// while the parent does not exist, then makes the directories on the way
// back down, each level passing over a FileExistsError from the level
// above it.
Outcome makedirs(PyObject* name) {
    Path path;
    if (!take_path(name, path)) {
        return Outcome::kDeclined;
    }
    struct Level {
        std::string name;
        bool dot_tail;  // the last part is os.curdir
    };
    std::vector<Level> levels;
    try {
        std::string current = path.bytes;
        for (;;) {
            auto [head, tail] = split(current);
            if (tail.empty()) {
                std::tie(head, tail) = split(head);
            }
            const bool descend = !head.empty() && !tail.empty() && !exists(head);
            levels.push_back({std::move(current), tail == "."});
            if (!descend) {
                break;
            }
            if (levels.size() > kMaxMissing) {
                return Outcome::kDeclined;  // only stat calls have been made
            }
            current = std::move(head);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Outcome::kFailed;
    }
    // From the topmost missing directory down: every level but the last
    // recursed, so it ignores a FileExistsError from above and stops at a
    // trailing ".".
    bool ok = true;
    for (std::size_t i = levels.size(); i-- > 0;) {
        const bool recursed = i + 1 < levels.size();
        if (recursed) {
            if (!ok) {
                if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                    return Outcome::kFailed;
                }
                PyErr_Clear();
                ok = true;
            }
            if (levels[i].dot_tail) {
                continue;
            }
        }
        Ref level_name = i == 0 ? Ref::borrow(name) : path_object(levels[i].name, path.is_str);
        if (!level_name) {
            return Outcome::kFailed;
        }
        ok = make_one(level_name.get(), levels[i].name);
    }
    return ok ? Outcome::kDone : Outcome::kFailed;
}

// os.makedirs(name, exist_ok=True) for a directory this entry's realpath has
// just found, with no link on the way: its parent exists, os.mkdir fails
// and os.path.isdir is true, so the call returns None.  What remains
// observable of it is os.mkdir's audit event, which is raised.
Outcome makedirs_existing(PyObject* name) {
    if (PySys_Audit("os.mkdir", "Oii", name, 0777, -1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            return Outcome::kFailed;
        }
        PyErr_Clear();  // passed over: the directory exists
    }
    return Outcome::kDone;
}

// unicodedata.normalize("NFC", text).casefold() for ASCII text, which NFC
// leaves as it is and case folding maps A-Z to a-z only.
Ref ascii_portable_key(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Ref key = Ref::steal(PyUnicode_New(length, 127));
    if (!key) {
        return {};
    }
    const Py_UCS1* from = PyUnicode_1BYTE_DATA(text);
    Py_UCS1* to = PyUnicode_1BYTE_DATA(key.get());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS1 c = from[i];
        to[i] = c >= 'A' && c <= 'Z' ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
    }
    return key;
}

// --- the text operations ---------------------------------------------------------------

// os.path.islink(path)
Outcome islink(PyObject* obj, Ref& result) {
    Path path;
    if (!take_path(obj, path)) {
        return Outcome::kDeclined;
    }
    result = Ref::borrow(is_link(path.bytes) ? Py_True : Py_False);
    return Outcome::kDone;
}

// os.path.join(root, *parts) for exact str arguments.
Outcome join_all(PyObject* root, PyObject* parts, Ref& result) {
    if (!PyUnicode_CheckExact(root)) {
        return Outcome::kDeclined;
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(parts);
    Py_ssize_t first = -1;  // the last part that starts with "/": everything before it is dropped
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* part = PyTuple_GET_ITEM(parts, i);
        if (!PyUnicode_CheckExact(part)) {
            return Outcome::kDeclined;
        }
        if (PyUnicode_GET_LENGTH(part) > 0 && PyUnicode_READ_CHAR(part, 0) == '/') {
            first = i;
        }
    }
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) {
        return Outcome::kFailed;
    }
    PyObject* slash = PyUnicode_FromOrdinal('/');
    Ref slash_ref = Ref::steal(slash);
    if (!slash) {
        return Outcome::kFailed;
    }
    Py_ssize_t length = 0;
    Py_UCS4 last = 0;
    auto add = [&](PyObject* piece) {
        const Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
        if (size == 0) {
            return true;
        }
        if (length > 0 && last != '/') {
            if (PyList_Append(pieces.get(), slash) < 0) {
                return false;
            }
            ++length;
        }
        length += size;
        last = PyUnicode_READ_CHAR(piece, size - 1);
        return PyList_Append(pieces.get(), piece) == 0;
    };
    // An empty piece adds a separator only when the path so far does not
    // end in one (posixpath.join("a", "") == "a/").
    auto add_part = [&](PyObject* piece) {
        if (PyUnicode_GET_LENGTH(piece) == 0 && length > 0 && last != '/') {
            ++length;
            last = '/';
            return PyList_Append(pieces.get(), slash) == 0;
        }
        return add(piece);
    };
    if (first < 0 && !add(root)) {
        return Outcome::kFailed;
    }
    for (Py_ssize_t i = first < 0 ? 0 : first; i < count; ++i) {
        if (!add_part(PyTuple_GET_ITEM(parts, i))) {
            return Outcome::kFailed;
        }
    }
    Ref empty = Ref::steal(PyUnicode_New(0, 0));
    result = empty ? Ref::steal(PyUnicode_Join(empty.get(), pieces.get())) : Ref();
    return result ? Outcome::kDone : Outcome::kFailed;
}

// os.path.dirname(path) for an exact str.
Outcome dirname(PyObject* p, Ref& result) {
    if (!PyUnicode_CheckExact(p)) {
        return Outcome::kDeclined;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(p);
    const Py_ssize_t found = PyUnicode_FindChar(p, '/', 0, length, -1);
    if (found == -2) {
        return Outcome::kFailed;
    }
    const Py_ssize_t cut = found + 1;
    Py_ssize_t end = cut;
    while (end > 0 && PyUnicode_READ_CHAR(p, end - 1) == '/') {
        --end;
    }
    if (end == 0) {
        end = cut;  // the head is all separators: kept as it is
    }
    result = Ref::steal(PyUnicode_Substring(p, 0, end));
    return result ? Outcome::kDone : Outcome::kFailed;
}

// The parts of a path as os.path.commonpath compares them: no empty parts,
// no ".".
std::vector<std::string_view> common_parts(std::string_view p) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = p.find('/', start);
        std::string_view part = p.substr(start, end == std::string_view::npos ? end : end - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// os.path.commonpath((a, b)) for exact str arguments.  Text compares by code
// points, as its UTF-8 bytes do.
Outcome commonpath(PyObject* a, PyObject* b, Ref& result) {
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) {
        return Outcome::kDeclined;
    }
    Path first;
    Path second;
    try {
        if (!take_path(a, first) || !take_path(b, second)) {
            return Outcome::kDeclined;
        }
        const bool absolute = starts_with_sep(first.bytes);
        if (absolute != starts_with_sep(second.bytes)) {
            return Outcome::kDeclined;  // "Can't mix absolute and relative paths"
        }
        std::vector<std::string_view> x = common_parts(first.bytes);
        std::vector<std::string_view> y = common_parts(second.bytes);
        std::string common = absolute ? "/" : "";
        for (std::size_t i = 0; i < x.size() && i < y.size() && x[i] == y[i]; ++i) {
            if (i > 0) {
                common += '/';
            }
            common += x[i];
        }
        result = Ref::steal(PyUnicode_DecodeUTF8(common.data(), static_cast<Py_ssize_t>(common.size()), nullptr));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Outcome::kFailed;
    }
    return result ? Outcome::kDone : Outcome::kFailed;
}

}  // namespace paths
}  // namespace
}  // namespace korvex
