// korvex_core.utils.safetar: bounded extraction of gzip tar archives that come
// from outside (plugins, checkpoints, bundles).
//
// The whole member index is validated before anything is written; only
// regular files and directories are ever created, existing files are never
// overwritten and nothing lands outside the destination.
//
// Here: the module and the one decision of each call; state.hpp holds the
// module state, world.hpp the world it compares, reference/ the steps calling
// the host, native/ the native engine, and shared/ what both engines share.

#include "korvex_native.hpp"
#include "native/engine.hpp"
#include "reference/engine.hpp"
#include "world.hpp"

namespace korvex {
namespace {

// The one decision of a call, made at its start from the world the module
// captured at execution: in the standard world the native engine runs,
// unless it declines before anything is written; otherwise, and after a
// decline, the reference engine runs from the start.  The engine that does
// the extraction is made observable by its audit event (kEngineEvent).
PyObject* extract_impl(PyObject* module, PyObject* const* args) {
    PyObject* archive = args[0];
    PyObject* destination = args[1];
    PyObject* strip_top_level = args[2];
    PyObject* max_bytes = args[3];
    if (world::standard(state(module).world)) {
        const int ran = native::extract(module, archive, destination, strip_top_level, max_bytes);
        if (ran != 0) {
            return ran > 0 ? Py_NewRef(Py_None) : nullptr;
        }
    }
    const bool done = PySys_Audit(kEngineEvent, "s", "reference") == 0 &&
                      extract_reference(module, archive, destination, strip_top_level, max_bytes);
    return done ? Py_NewRef(Py_None) : nullptr;
}

// ---------------------------------------------------------------------------
// The module

FunctionDef functions[] = {
    {"_parts", "name: 'str'", "name", "'tuple[str, ...]'", nullptr, native_method<parts_impl, 1>()},
    {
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
        native_method<extract_impl, 4>(),
    },
};

int safetar_exec(PyObject* module) {
    State& s = state(module);
    if (!init_names(s.names) || !start_namespace(module) ||
        !import_modules(module, {"io", "os", "tarfile", "unicodedata"}) ||
        !import_names(module, "typing", {"Optional", "Union"})) {
        return -1;
    }
    const std::pair<const char*, long> limits[] = {
        {"MAX_ARCHIVE_BYTES", 536870912L},
        {"MAX_EXPANDED_BYTES", 536870912L},
        {"MAX_MEMBER_BYTES", 134217728L},
        {"MAX_MEMBERS", 10000L},
    };
    for (const auto& [name, value] : limits) {
        if (PyModule_AddIntConstant(module, name, value) < 0) {
            return -1;
        }
    }
    if (!define_functions(module, functions, s.names.builtins) ||
        (s.names.within = define_helper(module, s.names.builtins, "within", kWithinSource).release()) == nullptr) {
        return -1;
    }
    // Everything the steps reach, as it is now: the world each call compares
    // with at its start.  The roots are the module-level names the steps
    // read (open and the import machinery as builtins), and the names they
    // read on what they get back.  The tar reader imports gzip only when it
    // opens a gzip archive; it is imported now, so that the module it would
    // find in sys.modules, and everything that module reaches, is captured.
    Ref attributes = import_module("gzip") ? Ref::steal(PyList_New(0)) : Ref();
    if (!attributes) {
        return -1;
    }
    for (const auto& text : kTexts) {
        if (PyList_Append(attributes.get(), s.names.*text.slot) < 0) {
            return -1;
        }
    }
    Ref walk = define_helper(module, s.names.builtins, "capture", world::kWorldSource);
    return walk && world::capture(s.world, PyModule_GetDict(module), s.names.builtins,
                                  {"io", "os", "tarfile", "unicodedata", "open", "__import__"}, {"_parts"},
                                  attributes.get(),
                                  {"__iter__", "__next__", "__getattribute__", "__getattr__", "__init__",
                                   "__new__", "__del__", "__fspath__", "__bool__", "__len__", "__eq__", "__hash__"},
                                  walk.get())
               ? 0
               : -1;
}

PyModuleDef safetar_module = {
    PyModuleDef_HEAD_INIT,
    "korvex_core.utils.safetar",
    "Bounded extraction for archives supplied to SDK plugin, checkpoint and bundle loaders.",
    sizeof(State),
    nullptr,
    module_slots<safetar_exec>,
    safetar_traverse,
    safetar_clear,
    safetar_free,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_safetar() { return PyModuleDef_Init(&korvex::safetar_module); }
