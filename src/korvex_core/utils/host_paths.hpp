// The few answers the native engine gives natively in place of the
// standard library functions extraction calls.
//
// Extraction calls os.path.realpath, join, dirname, commonpath, islink,
// os.makedirs and unicodedata.normalize through the module namespace for
// every entry.  In the native engine (world.hpp decided, at the call's
// start, that everything these functions reach is the standard library's
// own) a native answer stands in for one of these calls only where it is the
// answer of every version of the standard library's function:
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
// Anything else is the genuine call.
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

// The groups of native answers.
enum Group : unsigned { kPaths = 1, kNormalize = 2 };

// Kept in the module state; starts zeroed.
struct State {
    unsigned groups;           // the groups whose functions were recognised at execution
    bool openat2_unavailable;  // refused by the kernel or a filter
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

// A value of a module's namespace (empty, no exception, when unbound).
Ref bound(PyObject* dict, const char* key) {
    PyObject* value = dict != nullptr ? PyDict_GetItemString(dict, key) : nullptr;  // str keys: no code runs
    return Ref::borrow(value);
}

// Whether os.path's functions are posixpath's, from the module namespace `ns`.
bool recognise_paths(PyObject* ns) {
    Ref os = bound(ns, "os");
    if (!module_named(os.get(), "os")) {
        return false;
    }
    PyObject* os_dict = PyModule_GetDict(os.get());
    Ref path = bound(os_dict, "path");
    if (!module_named(path.get(), "posixpath")) {
        return false;
    }
    PyObject* path_dict = PyModule_GetDict(path.get());
    for (const char* name : {"realpath", "join", "dirname", "commonpath", "islink"}) {
        if (!function_of(bound(path_dict, name).get(), name, {"posixpath", "genericpath"})) {
            return false;
        }
    }
    return function_of(bound(os_dict, "makedirs").get(), "makedirs", {"os"});
}

// Whether unicodedata.normalize is the unicodedata module's builtin.
bool recognise_normalize(PyObject* ns) {
    Ref unicodedata = bound(ns, "unicodedata");
    if (!module_named(unicodedata.get(), "unicodedata")) {
        return false;
    }
    Ref normalize = bound(PyModule_GetDict(unicodedata.get()), "normalize");
    return normalize && PyCFunction_Check(normalize.get()) && PyCFunction_GetSelf(normalize.get()) == unicodedata.get();
}

// At execution, with the module namespace `ns` filled.  Never fails.
void capture(State& s, PyObject* ns) {
    s.groups = (recognise_paths(ns) ? unsigned{kPaths} : 0u) | (recognise_normalize(ns) ? unsigned{kNormalize} : 0u);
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
