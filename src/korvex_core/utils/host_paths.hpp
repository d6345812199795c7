// The standard library functions extraction calls, and the few answers
// given natively in their place.
//
// Extraction calls os.path.realpath, join, dirname, commonpath, islink,
// os.makedirs and unicodedata.normalize through the module namespace for
// every entry.  A native answer stands in for one of these calls only where
// it is the answer of every version of the standard library's function:
//
// - join, dirname and commonpath of clean absolute str paths (no empty, "."
//   or ".." part, no "/" at the end) are string operations;
// - islink of a str path is one lstat;
// - realpath of a clean path that one openat2(RESOLVE_NO_SYMLINKS) proves to
//   be a chain of plain directories is the path itself, and makedirs of it
//   then has nothing to do but raise os.mkdir's audit event;
// - the NFC form of ASCII text is the text, and its case folding maps A-Z
//   to a-z.
//
// And only while those functions are still the ones the standard library
// put there when the module was executed: every function, module global and
// builtin their code reads (found from their code objects' names, not from
// a list per interpreter version) must be the same object, their code and
// defaults unchanged, and no trace, profile or monitoring tool active, since
// it would see the calls.  Anything else is the genuine call.
#pragma once

#include "korvex_native.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define KORVEX_HAVE_OPENAT2 1
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {
namespace {
namespace host {

// The groups of native answers, each with the names it depends on.
enum Group : unsigned { kPaths = 1, kNormalize = 2 };

// A name that must still be bound to the same object (nullptr: unbound).
struct Pin {
    PyObject* dict;
    PyObject* key;
    PyObject* value;
    unsigned groups;
};

// A Python function whose code and defaults must be unchanged.
struct Pinned {
    PyObject* function;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* kwdefaults_copy;  // what __kwdefaults__ held, to catch changes in place
    unsigned groups;
};

// Kept in the module state; starts zeroed.
struct State {
    Pin* pins;
    Py_ssize_t pin_count;
    Pinned* functions;
    Py_ssize_t function_count;
    unsigned groups;           // the groups whose names were recognised at execution
    PyObject* gettrace;        // sys.gettrace
    PyObject* getprofile;      // sys.getprofile
    PyObject* get_tool;        // sys.monitoring.get_tool (3.12+)
    bool openat2_unavailable;  // refused by the kernel or a filter
};

constexpr Py_ssize_t kMaxPins = 2048;
constexpr Py_ssize_t kMaxFunctions = 128;
constexpr int kMonitoringTools = 6;

int traverse(const State& s, visitproc visit, void* arg) {
    for (Py_ssize_t i = 0; i < s.pin_count; ++i) {
        Py_VISIT(s.pins[i].dict);
        Py_VISIT(s.pins[i].key);
        Py_VISIT(s.pins[i].value);
    }
    for (Py_ssize_t i = 0; i < s.function_count; ++i) {
        Py_VISIT(s.functions[i].function);
        Py_VISIT(s.functions[i].code);
        Py_VISIT(s.functions[i].defaults);
        Py_VISIT(s.functions[i].kwdefaults);
        Py_VISIT(s.functions[i].kwdefaults_copy);
    }
    Py_VISIT(s.gettrace);
    Py_VISIT(s.getprofile);
    Py_VISIT(s.get_tool);
    return 0;
}

void clear(State& s) {
    s.groups = 0;
    for (Py_ssize_t i = 0; i < s.pin_count; ++i) {
        Py_CLEAR(s.pins[i].dict);
        Py_CLEAR(s.pins[i].key);
        Py_CLEAR(s.pins[i].value);
    }
    for (Py_ssize_t i = 0; i < s.function_count; ++i) {
        Py_CLEAR(s.functions[i].function);
        Py_CLEAR(s.functions[i].code);
        Py_CLEAR(s.functions[i].defaults);
        Py_CLEAR(s.functions[i].kwdefaults);
        Py_CLEAR(s.functions[i].kwdefaults_copy);
    }
    PyMem_Free(s.pins);
    PyMem_Free(s.functions);
    s.pins = nullptr;
    s.functions = nullptr;
    s.pin_count = 0;
    s.function_count = 0;
    Py_CLEAR(s.gettrace);
    Py_CLEAR(s.getprofile);
    Py_CLEAR(s.get_tool);
}

// --- capturing, when the module is executed ---------------------------------------

// Records the names that the functions reached from the roots read.
// Anything not recognisable leaves the group off; only memory errors fail.
class Capture {
  public:
    Capture(State& s, unsigned group) : s_(s), group_(group) {}

    // `dict[key]` must stay bound as it is now.  The value, or an empty Ref
    // when unbound (no exception) or on error (exception set).
    Ref pin(PyObject* dict, PyObject* key) {
        Ref value;
        if (dict_get(dict, key, value) < 0) {
            return {};
        }
        for (Py_ssize_t i = 0; i < s_.pin_count; ++i) {
            Pin& p = s_.pins[i];
            if (p.dict == dict && PyUnicode_Compare(p.key, key) == 0) {
                p.groups |= group_;
                return value;
            }
        }
        if (s_.pin_count == kMaxPins) {
            ok_ = false;
            return value;
        }
        if (s_.pins == nullptr && (s_.pins = static_cast<Pin*>(PyMem_Malloc(sizeof(Pin) * kMaxPins))) == nullptr) {
            PyErr_NoMemory();
            return {};
        }
        Py_INCREF(dict);
        Py_INCREF(key);
        Py_XINCREF(value.get());
        s_.pins[s_.pin_count++] = {dict, key, value.get(), group_};
        return value;
    }

    Ref pin(PyObject* dict, const char* key) {
        Ref text = Ref::steal(PyUnicode_InternFromString(key));
        return text ? pin(dict, text.get()) : Ref();
    }

    // A function and everything its code reads: false only on error.
    bool function(PyObject* f) {
        for (Py_ssize_t i = 0; i < s_.function_count; ++i) {
            if (s_.functions[i].function == f) {
                s_.functions[i].groups |= group_;
                return true;
            }
        }
        if (s_.function_count == kMaxFunctions) {
            ok_ = false;
            return true;
        }
        if (s_.functions == nullptr && (s_.functions = static_cast<Pinned*>(PyMem_Malloc(sizeof(Pinned) * kMaxFunctions))) == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        PyObject* kwdefaults = PyFunction_GetKwDefaults(f);
        Ref copy = kwdefaults != nullptr && PyDict_Check(kwdefaults) ? Ref::steal(PyDict_Copy(kwdefaults)) : Ref();
        if (kwdefaults != nullptr && PyDict_Check(kwdefaults) && !copy) {
            return false;
        }
        PyObject* code = PyFunction_GetCode(f);
        PyObject* defaults = PyFunction_GetDefaults(f);
        Py_INCREF(f);
        Py_INCREF(code);
        Py_XINCREF(defaults);
        Py_XINCREF(kwdefaults);
        s_.functions[s_.function_count++] = {f, code, defaults, kwdefaults, copy.release(), group_};
        Ref builtins = builtins_of(f);
        if (!builtins) {
            return false;
        }
        if (!PyDict_CheckExact(builtins.get())) {
            ok_ = false;
            return true;
        }
        return code_names(code, PyFunction_GetGlobals(f), builtins.get());
    }

    // The names one code object (and the code nested in it) reads: each as
    // a global or builtin, and as an attribute of every module among them.
    bool code_names(PyObject* code, PyObject* globals, PyObject* builtins) {
        Ref names = Ref::steal(PyObject_GetAttrString(code, "co_names"));
        Ref consts = names ? Ref::steal(PyObject_GetAttrString(code, "co_consts")) : Ref();
        if (!consts || !PyTuple_Check(names.get()) || !PyTuple_Check(consts.get())) {
            return false;
        }
        std::vector<Ref> modules;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
            PyObject* name = PyTuple_GET_ITEM(names.get(), i);
            Ref value = pin(globals, name);
            if (!value && !PyErr_Occurred()) {
                value = pin(builtins, name);
            }
            if (PyErr_Occurred() || (value && !follow(value.get(), modules))) {
                return false;
            }
        }
        for (const Ref& module : modules) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
                Ref value = pin(PyModule_GetDict(module.get()), PyTuple_GET_ITEM(names.get(), i));
                if (PyErr_Occurred() || (value && PyFunction_Check(value.get()) && !function(value.get()))) {
                    return false;
                }
            }
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
            if (PyCode_Check(item) && !code_names(item, globals, builtins)) {
                return false;
            }
        }
        return true;
    }

    bool ok() const { return ok_; }
    void refuse() { ok_ = false; }

  private:
    bool follow(PyObject* value, std::vector<Ref>& modules) {
        if (PyModule_CheckExact(value)) {
            modules.push_back(Ref::borrow(value));
        }
        return !PyFunction_Check(value) || function(value);
    }

    State& s_;
    unsigned group_;
    bool ok_ = true;
};

// A Python function named `name` defined in one of the modules `homes`.
bool function_of(PyObject* obj, const char* name, std::initializer_list<const char*> homes) {
    if (obj == nullptr || !PyFunction_Check(obj)) {
        return false;
    }
    PyObject* module = PyFunction_GetModule(obj);
    Ref own = Ref::steal(PyObject_GetAttrString(obj, "__name__"));
    if (!own) {
        PyErr_Clear();
        return false;
    }
    if (module == nullptr || !PyUnicode_Check(module) || !PyUnicode_Check(own.get()) ||
        PyUnicode_CompareWithASCIIString(own.get(), name) != 0) {
        return false;
    }
    for (const char* home : homes) {
        if (PyUnicode_CompareWithASCIIString(module, home) == 0) {
            return true;
        }
    }
    return false;
}

// os.path's functions, from the module namespace `ns` down.
bool capture_paths(State& s, PyObject* ns) {
    Capture pins(s, kPaths);
    Ref os = pins.pin(ns, "os");
    if (!module_named(os.get(), "os")) {
        return !PyErr_Occurred();
    }
    PyObject* os_dict = PyModule_GetDict(os.get());
    Ref path = pins.pin(os_dict, "path");
    if (!module_named(path.get(), "posixpath")) {
        return !PyErr_Occurred();
    }
    PyObject* path_dict = PyModule_GetDict(path.get());
    for (const char* name : {"realpath", "join", "dirname", "commonpath", "islink"}) {
        Ref f = pins.pin(path_dict, name);
        if (!function_of(f.get(), name, {"posixpath", "genericpath"})) {
            return !PyErr_Occurred();
        }
        if (!pins.function(f.get())) {
            return false;
        }
    }
    Ref makedirs = pins.pin(os_dict, "makedirs");
    if (!function_of(makedirs.get(), "makedirs", {"os"})) {
        return !PyErr_Occurred();
    }
    if (!pins.function(makedirs.get())) {
        return false;
    }
    if (pins.ok()) {
        s.groups |= kPaths;
    }
    return true;
}

// unicodedata.normalize, a builtin of the unicodedata module.
bool capture_normalize(State& s, PyObject* ns) {
    Capture pins(s, kNormalize);
    Ref unicodedata = pins.pin(ns, "unicodedata");
    if (!module_named(unicodedata.get(), "unicodedata")) {
        return !PyErr_Occurred();
    }
    Ref normalize = pins.pin(PyModule_GetDict(unicodedata.get()), "normalize");
    if (!normalize || !PyCFunction_Check(normalize.get()) ||
        PyCFunction_GetSelf(normalize.get()) != unicodedata.get()) {
        return !PyErr_Occurred();
    }
    if (pins.ok()) {
        s.groups |= kNormalize;
    }
    return true;
}

// Takes the references for the module namespace `ns` (filled).  Only
// memory errors fail; anything unrecognised leaves a group off.
bool capture(State& s, PyObject* ns) {
    Ref sys = import_module("sys");
    if (!sys) {
        return false;
    }
    s.gettrace = PyObject_GetAttrString(sys.get(), "gettrace");
    s.getprofile = PyObject_GetAttrString(sys.get(), "getprofile");
    if (s.gettrace == nullptr || s.getprofile == nullptr) {
        return false;
    }
#if PY_VERSION_HEX >= 0x030C0000
    Ref monitoring = Ref::steal(PyObject_GetAttrString(sys.get(), "monitoring"));
    s.get_tool = monitoring ? PyObject_GetAttrString(monitoring.get(), "get_tool") : nullptr;
    if (s.get_tool == nullptr) {
        return false;
    }
#endif
    return capture_paths(s, ns) && capture_normalize(s, ns);
}

// --- checking, at each use -----------------------------------------------------------

// Whether a trace, profile or monitoring tool is active on this thread:
// true too when asking fails.
bool observed(const State& s) {
    for (PyObject* get : {s.gettrace, s.getprofile}) {
        Ref hook = Ref::steal(PyObject_CallNoArgs(get));
        if (!hook) {
            PyErr_Clear();
            return true;
        }
        if (hook.get() != Py_None) {
            return true;
        }
    }
    if (s.get_tool != nullptr) {
        for (int tool = 0; tool < kMonitoringTools; ++tool) {
            Ref id = Ref::steal(PyLong_FromLong(tool));
            Ref name = id ? Ref::steal(PyObject_CallOneArg(s.get_tool, id.get())) : Ref();
            if (!name) {
                PyErr_Clear();
                return true;
            }
            if (name.get() != Py_None) {
                return true;
            }
        }
    }
    return false;
}

bool same_items(PyObject* now, PyObject* then) {
    if (!PyDict_Check(now) || PyDict_GET_SIZE(now) != PyDict_GET_SIZE(then)) {
        return false;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    // Identity tests only: nothing runs while the dict is walked.
    while (PyDict_Next(then, &position, &key, &value)) {
        Ref found;
        if (dict_get(now, key, found) <= 0 || found.get() != value) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Whether the native answers of `group` may stand in now.  Never fails.
bool genuine(const State& s, Group group) {
    if ((s.groups & group) == 0 || observed(s)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < s.pin_count; ++i) {
        const Pin& p = s.pins[i];
        if ((p.groups & group) == 0) {
            continue;
        }
        Ref now;
        if (dict_get(p.dict, p.key, now) < 0) {
            PyErr_Clear();
            return false;
        }
        // A module must also still be of the module type: a subclass could
        // answer attribute reads its namespace does not hold.
        if (now.get() != p.value || (p.value != nullptr && PyModule_Check(p.value) && !PyModule_CheckExact(p.value))) {
            return false;
        }
    }
    for (Py_ssize_t i = 0; i < s.function_count; ++i) {
        const Pinned& f = s.functions[i];
        if ((f.groups & group) == 0) {
            continue;
        }
        PyObject* kwdefaults = PyFunction_GetKwDefaults(f.function);
        if (PyFunction_GetCode(f.function) != f.code || PyFunction_GetDefaults(f.function) != f.defaults ||
            kwdefaults != f.kwdefaults || (f.kwdefaults_copy != nullptr && !same_items(kwdefaults, f.kwdefaults_copy))) {
            return false;
        }
    }
    return true;
}

// --- the native answers ----------------------------------------------------------------

// An exact str that is an absolute path in the form realpath returns: no
// empty, "." or ".." part, no "/" at the end (but "/" itself).
bool is_clean_absolute(PyObject* p) {
    if (!PyUnicode_CheckExact(p)) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(p);
    if (length == 0 || PyUnicode_READ_CHAR(p, 0) != '/') {
        return false;
    }
    if (length == 1) {
        return true;
    }
    Py_ssize_t start = 1;
    for (Py_ssize_t i = 1; i <= length; ++i) {
        if (i < length && PyUnicode_READ_CHAR(p, i) != '/') {
            continue;
        }
        const Py_ssize_t size = i - start;
        if (size == 0 || (size == 1 && PyUnicode_READ_CHAR(p, start) == '.') ||
            (size == 2 && PyUnicode_READ_CHAR(p, start) == '.' && PyUnicode_READ_CHAR(p, start + 1) == '.')) {
            return false;
        }
        start = i + 1;
    }
    return true;
}

// A part to join: an exact str, not empty, without "/", not "." or "..".
bool is_clean_part(PyObject* part) {
    if (!PyUnicode_CheckExact(part)) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(part);
    if (length == 0 || PyUnicode_FindChar(part, '/', 0, length, 1) != -1) {
        return false;
    }
    return !(PyUnicode_READ_CHAR(part, 0) == '.' &&
             (length == 1 || (length == 2 && PyUnicode_READ_CHAR(part, 1) == '.')));
}

// os.path.join(root, *parts) for a clean root and clean parts: the parts
// after the root, one "/" between each.  Empty (no exception) when declined.
Ref join(PyObject* root, PyObject* parts) {
    if (!is_clean_absolute(root)) {
        return {};
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(parts);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!is_clean_part(PyTuple_GET_ITEM(parts, i))) {
            return {};
        }
    }
    Ref slash = Ref::steal(PyUnicode_FromOrdinal('/'));
    Ref tail = slash ? Ref::steal(PyUnicode_Join(slash.get(), parts)) : Ref();
    if (!tail) {
        return {};
    }
    if (PyUnicode_GET_LENGTH(root) == 1 || count == 0) {
        return count == 0 ? Ref::borrow(root) : Ref::steal(PyUnicode_Concat(root, tail.get()));
    }
    Ref head = Ref::steal(PyUnicode_Concat(root, slash.get()));
    return head ? Ref::steal(PyUnicode_Concat(head.get(), tail.get())) : Ref();
}

// os.path.dirname(p) for a clean absolute path: everything before the last
// "/" ("/" for a part at the top).  Empty (no exception) when declined.
Ref dirname(PyObject* p) {
    if (!is_clean_absolute(p)) {
        return {};
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(p);
    const Py_ssize_t cut = PyUnicode_FindChar(p, '/', 0, length, -1);
    if (cut < 0) {
        return {};
    }
    return Ref::steal(PyUnicode_Substring(p, 0, cut == 0 ? 1 : cut));
}

// os.path.commonpath((a, b)) for clean absolute paths: their common leading
// parts.  Empty (no exception) when declined.
Ref commonpath(PyObject* a, PyObject* b) {
    if (!is_clean_absolute(a) || !is_clean_absolute(b)) {
        return {};
    }
    const Py_ssize_t la = PyUnicode_GET_LENGTH(a);
    const Py_ssize_t lb = PyUnicode_GET_LENGTH(b);
    Py_ssize_t common = 1;  // the end of the last whole part both share
    for (Py_ssize_t i = 1;; ++i) {
        const bool end_a = i == la || PyUnicode_READ_CHAR(a, i) == '/';
        const bool end_b = i == lb || PyUnicode_READ_CHAR(b, i) == '/';
        if (end_a || end_b) {
            if (end_a && end_b) {
                common = i;
            }
            if (end_a != end_b || i == la || i == lb) {
                break;
            }
            continue;
        }
        if (PyUnicode_READ_CHAR(a, i) != PyUnicode_READ_CHAR(b, i)) {
            break;
        }
    }
    return Ref::steal(PyUnicode_Substring(a, 0, common));
}

// An exact str as the file-system bytes os functions would pass, or false
// (no exception) when the functions would raise instead or it holds NUL.
bool fs_bytes(PyObject* p, std::string& out) {
    if (!PyUnicode_CheckExact(p)) {
        return false;
    }
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(p));
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    const char* data = PyBytes_AS_STRING(encoded.get());
    const std::size_t size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    if (std::memchr(data, '\0', size) != nullptr) {
        return false;
    }
    out.assign(data, size);
    return true;
}

// os.path.islink(p) for an exact str: Py_True or Py_False, or empty (no
// exception) when declined.
Ref islink(PyObject* p) {
    std::string bytes;
    if (!fs_bytes(p, bytes)) {
        return {};
    }
    struct stat st;
    bool link;
    Py_BEGIN_ALLOW_THREADS
    link = ::lstat(bytes.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    Py_END_ALLOW_THREADS
    return Ref::borrow(link ? Py_True : Py_False);
}

// Whether `p`, a clean absolute path, is a chain of directories with no
// symbolic link: one openat2 with RESOLVE_NO_SYMLINKS over the whole path.
// Then every lstat realpath makes, one per leading part, finds a directory
// that is not a link, and realpath returns `p` itself.  Any other answer (a
// link on the way, a missing part, not a directory, too long, an error, a
// kernel without openat2) leaves it to the genuine function.
bool plain_directory(State& s, PyObject* p) {
#ifdef KORVEX_HAVE_OPENAT2
    std::string bytes;
    if (s.openat2_unavailable || !is_clean_absolute(p) || !fs_bytes(p, bytes) || bytes.size() >= PATH_MAX) {
        return false;
    }
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    int error;
    Py_BEGIN_ALLOW_THREADS
    fd = ::syscall(SYS_openat2, AT_FDCWD, bytes.c_str(), &how, sizeof how);
    error = errno;
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
    }
    Py_END_ALLOW_THREADS
    if (fd < 0 && (error == ENOSYS || error == EPERM)) {
        s.openat2_unavailable = true;
    }
    return fd >= 0;
#else
    (void)s;
    (void)p;
    return false;
#endif
}

// os.makedirs(p, exist_ok=True) for a directory plain_directory has just
// proven: its parent exists, os.mkdir fails and os.path.isdir is true, so
// the call returns None.  What remains observable of it is os.mkdir's audit
// event, which is raised; an OSError from a hook is passed over as the
// genuine function passes over mkdir's.
bool makedirs_existing(PyObject* p) {
    if (PySys_Audit("os.mkdir", "Oii", p, 0777, -1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            return false;
        }
        PyErr_Clear();
    }
    return true;
}

// unicodedata.normalize("NFC", text).casefold() for ASCII text.  Empty (no
// exception) when declined.
Ref ascii_portable_key(PyObject* text) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) {
        return {};
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
    if (std::none_of(data, data + length, [](Py_UCS1 c) { return c >= 'A' && c <= 'Z'; })) {
        return Ref::borrow(text);  // already its own key
    }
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

// --- a check of our own ------------------------------------------------------------------

// Whether resolving `p` (an exact str) through its symbolic links meets,
// after following a link, a path longer than the system accepts.  realpath
// takes such a part for "not a link" and goes on with the text, while the
// kernel, walking the shorter path through the links, may follow one more:
// its result then says nothing about where the path leads.  This walk
// follows links as the kernel does (a link's target replaces it; ".." takes
// off the last resolved part) and tells whether any lstat after a link
// failed with ENAMETOOLONG.  False with no exception for what it cannot
// walk; an exception only when memory runs out.
bool long_after_link(PyObject* p, bool& found) {
    found = false;
    std::string bytes;
    if (!fs_bytes(p, bytes) || bytes.empty() || bytes.front() != '/') {
        return true;
    }
    constexpr int kMaxLinks = 40;
    bool no_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
        std::vector<std::string> rest;  // the parts still to resolve, last first
        auto push = [&rest](std::string_view text) {
            std::vector<std::string> parts;
            std::size_t start = 0;
            for (;;) {
                const std::size_t end = text.find('/', start);
                std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
                if (!part.empty() && part != ".") {
                    parts.emplace_back(part);
                }
                if (end == std::string_view::npos) {
                    break;
                }
                start = end + 1;
            }
            rest.insert(rest.end(), parts.rbegin(), parts.rend());
        };
        push(bytes);
        std::string path = "/";
        int links = 0;
        while (!rest.empty() && !found) {
            std::string name = std::move(rest.back());
            rest.pop_back();
            if (name == "..") {
                const std::size_t cut = path.rfind('/');
                path.erase(cut == 0 ? 1 : cut);
                continue;
            }
            std::string next = path;
            if (next != "/") {
                next += '/';
            }
            next += name;
            struct stat st;
            if (::lstat(next.c_str(), &st) != 0) {
                found = errno == ENAMETOOLONG && links > 0;
                path = std::move(next);
                continue;
            }
            if (!S_ISLNK(st.st_mode)) {
                path = std::move(next);
                continue;
            }
            char target[PATH_MAX + 1];
            const ssize_t length = ::readlink(next.c_str(), target, PATH_MAX);
            if (length < 0 || ++links > kMaxLinks) {
                break;
            }
            std::string_view text(target, static_cast<std::size_t>(length));
            if (!text.empty() && text.front() == '/') {
                path = "/";
            }
            push(text);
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

}  // namespace host
}  // namespace
}  // namespace korvex
