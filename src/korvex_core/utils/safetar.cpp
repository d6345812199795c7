// korvex_core.utils.safetar: bounded extraction of gzip tar archives that come
// from outside (plugins, checkpoints, bundles).
//
// The whole member index is validated before anything is written; only
// regular files and directories are ever created, existing files are never
// overwritten and nothing lands outside the destination.

#include "korvex_native.hpp"

namespace korvex {
namespace {

// Interned names used at call time.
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
};
Names names;

bool init_names() {
    if (names.leading_separators != nullptr) {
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
    names.leading_separators = PyTuple_Pack(2, names.slash, names.backslash);
    return names.leading_separators != nullptr;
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

// ---------------------------------------------------------------------------
// extract_tar_gz_safely

PyObject* extract_body(Function*, PyObject* const*) {
    PyErr_SetString(PyExc_NotImplementedError, "extract_tar_gz_safely is not implemented yet");
    return nullptr;
}

// ---------------------------------------------------------------------------
// The module

const Param parts_params[] = {{"name", "str"}};
const FunctionSpec parts_spec = {"_parts", nullptr, parts_params, 1, 0, "tuple[str, ...]", parts_body};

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
    PyObject* ns = PyModule_GetDict(module);
    if (PyDict_GetItemString(ns, "__builtins__") == nullptr &&
        PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0) {
        return -1;
    }
    for (const char* name : {"io", "os", "tarfile", "unicodedata"}) {
        Ref imported = import_module(name);
        if (!set_global(module, name, imported.get())) {
            return -1;
        }
    }
    Ref typing = import_module("typing");
    if (!typing) {
        return -1;
    }
    for (const char* name : {"Optional", "Union"}) {
        Ref value = Ref::steal(PyObject_GetAttrString(typing.get(), name));
        if (!set_global(module, name, value.get())) {
            return -1;
        }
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
    return set_global(module, "extract_tar_gz_safely", extract.get()) ? 0 : -1;
}

PyModuleDef_Slot safetar_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(safetar_exec)},
    {0, nullptr},
};

PyModuleDef safetar_module = {
    PyModuleDef_HEAD_INIT,
    "korvex_core.utils.safetar",
    "Bounded extraction for archives supplied to SDK plugin, checkpoint and bundle loaders.",
    0,
    nullptr,
    safetar_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_safetar() { return PyModuleDef_Init(&korvex::safetar_module); }
