// The world an extraction runs in, and the one decision each call makes at
// its start: the native engine, or the reference engine that calls the
// host's own functions through the module namespace.
//
// When the module is executed, everything the extraction's steps can reach
// is captured: the module's namespace bindings the steps read, and from them
// every standard-library function, class, module and builtin that the code
// of those functions reads, recursively.  Nothing is listed by hand: the
// walk starts from the names the steps themselves use and follows the names
// each reached code object reads (co_names), as a global, a builtin, an
// attribute of a reached module, an attribute of a reached class (through
// its MRO) or a module in sys.modules (import statements), until nothing new
// is found.  A reached function must be the standard library's own: its code
// compiled from a file of the standard library's directory (or frozen into
// the interpreter), so a patch already in place at import is caught.  What
// the native engine takes for granted and identity cannot show (which
// function a binding holds, the tar reader's encoding) is checked once, at
// capture (facts).  The capture is introspection run once: Python, compiled
// at execution (kWorldSource); what it gives back is kept as tuples, and
// the comparison each call makes is native.
//
// A call runs the native engine only while every captured binding is still
// the same object, every captured function keeps its code, defaults and
// closure, and every dict held as a class attribute (a dispatch table) keeps
// its items.  Names no step reaches (builtins._ of a REPL, the extraction
// filter of PEP 706) are not captured and switch nothing.  Being traced,
// profiled or monitored is not part of the decision.  The comparison is made
// once, at the start of the call; a rebinding made while a call runs (by a
// finaliser, or another thread while the lock is released) governs the next
// call.  It looks into the dicts only when one of them may have changed
// since it last held, which the interpreter tells (a dict watcher from
// 3.12, each dict's version before): otherwise only what no dict shows is
// compared.
#pragma once

#include "korvex_native.hpp"
// The capture, Python compiled at execution from world_capture.py, which
// the build makes into the text kWorldSource.
#include "world_capture.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace korvex {
namespace {
namespace world {

// Kept in the module state; starts zeroed.  Tuples, built once at capture,
// so that nothing which reaches them (gc.get_referents) can change them.
struct State {
    PyObject* pins;       // (dict, key, value)...; value is `absent` for a name that must stay unbound
    PyObject* functions;  // (function, code, defaults, kwdefaults, kwdefaults' items, closure values)...
    PyObject* tables;     // (dict, its items)...
    PyObject* modules;    // the modules pinned, which must stay of the module type
    PyObject* mros;       // (class, its MRO)... of the classes looked into: __bases__ can be assigned
    PyObject* dicts;      // every dict the comparison looks into, once
    PyObject* absent;     // the marker of an unbound name
    PyObject* reader;       // the standard library's tar reader, as the namespace held it at execution
    PyObject* reader_open;  // and its own open
    bool standard;        // everything reached at execution was the standard library's own
    bool held;            // the whole comparison held when the dicts were last remembered
#if PY_VERSION_HEX >= 0x030C0000
    bool watching;        // every dict of `dicts` is watched by `watcher`
    int watcher;
    unsigned long long verified;  // `changes` when remembered
#else
    uint64_t* versions;   // the versions of `dicts` when remembered
#endif
};

// Every object the state holds.
constexpr PyObject* State::*kHeld[] = {&State::pins,  &State::functions, &State::tables, &State::modules,
                                       &State::mros,  &State::dicts,     &State::absent, &State::reader,
                                       &State::reader_open};

inline int traverse(const State& s, visitproc visit, void* arg) {
    for (auto slot : kHeld) {
        Py_VISIT(s.*slot);
    }
    return 0;
}

// Whether `test` holds for each item of the tuple `items`.
template <typename Test>
bool each(PyObject* items, Test test) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
        if (!test(PyTuple_GET_ITEM(items, i))) {
            return false;
        }
    }
    return true;
}

// Whether a dict of the world may have changed since `remember`.
#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 a watcher is told of each change of a dict it watches.  The
// events of every watched dict, in every interpreter, are counted: each may
// have changed the world of this module or of another.
inline std::atomic<unsigned long long> changes{0};

inline int changed(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++changes;
    return 0;
}

inline bool each_dict(const State& s, int (*step)(int, PyObject*)) {
    return s.dicts == nullptr || each(s.dicts, [&](PyObject* dict) { return step(s.watcher, dict) >= 0; });
}

inline void forget(State& s) {
    if (s.watching) {
        // Late in a finalisation the interpreter may have dropped its
        // watchers already; nothing is then left to undo.
        Ref pending = take_error();
        if (!each_dict(s, PyDict_Unwatch) || PyDict_ClearWatcher(s.watcher) < 0) {
            PyErr_Clear();
        }
        restore_error(std::move(pending));
        s.watching = false;
    }
}

// Watchers are few per interpreter: without one, every call compares the
// whole world.
inline void track(State& s) {
    s.watcher = PyDict_AddWatcher(changed);
    s.watching = s.watcher >= 0;
    if (s.watching && !each_dict(s, PyDict_Watch)) {
        forget(s);
    }
    PyErr_Clear();
}

inline void remember(State& s) { s.verified = changes; }

inline bool unchanged(const State& s) { return s.watching && changes == s.verified; }
#else
// Before 3.12 each dict carries a version, new at each of its changes
// (PEP 509), on which the interpreter's own caches of globals rely.
inline uint64_t version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

inline void forget(State& s) {
    PyMem_Free(s.versions);
    s.versions = nullptr;
}

// Without the memory, every call compares the whole world.
inline void track(State& s) {
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(s.dicts));
    s.versions = static_cast<uint64_t*>(PyMem_Calloc(count != 0 ? count : 1, sizeof(uint64_t)));
}

inline void remember(State& s) {
    for (Py_ssize_t i = 0; s.versions != nullptr && i < PyTuple_GET_SIZE(s.dicts); ++i) {
        s.versions[i] = version(PyTuple_GET_ITEM(s.dicts, i));
    }
}

inline bool unchanged(const State& s) {
    for (Py_ssize_t i = 0; s.versions != nullptr && i < PyTuple_GET_SIZE(s.dicts); ++i) {
        if (version(PyTuple_GET_ITEM(s.dicts, i)) != s.versions[i]) {
            return false;
        }
    }
    return s.versions != nullptr;
}
#endif

inline void clear(State& s) {
    forget(s);
    s.standard = false;
    s.held = false;
    for (auto slot : kHeld) {
        Py_CLEAR(s.*slot);
    }
}

// Whether the dict `now` holds exactly the items `then` (a tuple of pairs;
// identity of the values).  A key's __eq__ may run code: `now` is held.
inline bool same_items(PyObject* now, PyObject* then) {
    if (now == nullptr || !PyDict_Check(now) || PyDict_GET_SIZE(now) != PyTuple_GET_SIZE(then)) {
        return false;
    }
    Ref held = Ref::borrow(now);
    return each(then, [now](PyObject* item) {
        Ref found;
        const bool same =
            dict_get(now, PyTuple_GET_ITEM(item, 0), found) > 0 && found.get() == PyTuple_GET_ITEM(item, 1);
        PyErr_Clear();
        return same;
    });
}

// The dict a pin is made on: a class stands for its own.
inline Ref dict_of(PyObject* owner) {
    if (!PyType_Check(owner)) {
        return Ref::borrow(owner);
    }
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(owner)));
#else
    return Ref::borrow(reinterpret_cast<PyTypeObject*>(owner)->tp_dict);
#endif
}

// A tuple of what `make` gives (a new reference, nullptr on error) for each
// item of the tuple `items`.
template <typename Make>
PyObject* mapped(PyObject* items, Make make) {
    return tuple_of(PyTuple_GET_SIZE(items), [&](Py_ssize_t i) { return make(PyTuple_GET_ITEM(items, i)); }).release();
}

// A tuple of the texts, interned.
inline Ref texts(std::initializer_list<const char*> items) {
    return tuple_of(static_cast<Py_ssize_t>(items.size()),
                    [&](Py_ssize_t i) { return PyUnicode_InternFromString(items.begin()[i]); });
}

// At module execution, with the namespace filled: the world, captured by
// `walk` (the helper `capture` of kWorldSource).  `ns` is the module's
// namespace and `builtins` its functions' builtins; `roots` are the
// module-level names the steps read (followed), `opaque` the ones that must
// stay bound as they are but are not followed (the module's own functions);
// `attributes` (a list of str) and `more` are the names the steps read on
// the objects they get.  Fails only when the walk raises.
inline bool capture(State& s, PyObject* ns, PyObject* builtins, std::initializer_list<const char*> roots,
                    std::initializer_list<const char*> opaque, PyObject* attributes,
                    std::initializer_list<const char*> more, PyObject* walk) {
    clear(s);
    s.absent = PyList_New(0);  // a private object: no binding is ever it
    Ref root_names = texts(roots);
    Ref opaque_names = texts(opaque);
    Ref more_names = texts(more);
    Ref found = s.absent != nullptr && root_names && opaque_names && more_names
                    ? Ref::steal(PyObject_CallFunctionObjArgs(walk, ns, builtins, root_names.get(), opaque_names.get(),
                                                             attributes, more_names.get(), PyImport_GetModuleDict(),
                                                             s.absent, nullptr))
                    : Ref();
    if (!found || !PyTuple_Check(found.get()) || PyTuple_GET_SIZE(found.get()) != 9) {
        return false;
    }
    // A class stands for its dict, which Python code cannot reach.
    s.pins = mapped(PyTuple_GET_ITEM(found.get(), 1), [](PyObject* row) {
        Ref dict = dict_of(PyTuple_GET_ITEM(row, 0));
        return dict ? PyTuple_Pack(3, dict.get(), PyTuple_GET_ITEM(row, 1), PyTuple_GET_ITEM(row, 2)) : nullptr;
    });
    s.dicts = s.pins ? mapped(PyTuple_GET_ITEM(found.get(), 5),
                              [](PyObject* owner) { return dict_of(owner).release(); })
                     : nullptr;
    if (s.dicts == nullptr) {
        return false;
    }
    s.functions = Py_NewRef(PyTuple_GET_ITEM(found.get(), 2));
    s.tables = Py_NewRef(PyTuple_GET_ITEM(found.get(), 3));
    s.modules = Py_NewRef(PyTuple_GET_ITEM(found.get(), 4));
    s.mros = Py_NewRef(PyTuple_GET_ITEM(found.get(), 8));
    if (PyTuple_GET_ITEM(found.get(), 6) != Py_None) {
        s.reader = Py_NewRef(PyTuple_GET_ITEM(found.get(), 6));
        s.reader_open = Py_NewRef(PyTuple_GET_ITEM(found.get(), 7));
    }
    s.standard = PyTuple_GET_ITEM(found.get(), 0) == Py_True;
    if (s.standard) {
        track(s);
    }
    return true;
}

// Whether `now` is a tuple of as many items as the tuple `then`, the value
// `seen` finds in each being the item of `then` itself.
template <typename Seen>
bool same_objects(PyObject* now, PyObject* then, Seen seen) {
    if (now == nullptr || !PyTuple_Check(now) || PyTuple_GET_SIZE(now) != PyTuple_GET_SIZE(then)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(then); ++i) {
        if (seen(PyTuple_GET_ITEM(now, i)) != PyTuple_GET_ITEM(then, i)) {
            return false;
        }
    }
    return true;
}

// A class looked into has the same classes in its MRO, in the same order
// (assigning the old bases back makes a new tuple of them).
inline bool same_mro(PyObject* row) {
    PyObject* now = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(row, 0))->tp_mro;
    return now == PyTuple_GET_ITEM(row, 1) ||
           same_objects(now, PyTuple_GET_ITEM(row, 1), [](PyObject* item) { return item; });
}

// A pinned name is bound to the same object (a module still of the module
// type), or still unbound.
inline bool same_pin(PyObject* row, PyObject* absent) {
    PyObject* then = PyTuple_GET_ITEM(row, 2);
    Ref now;
    if (dict_get(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1), now) < 0) {
        PyErr_Clear();
        return false;
    }
    return (now ? now.get() : absent) == then && (!PyModule_Check(then) || PyModule_CheckExact(then));
}

// A captured function keeps its code, defaults, kwdefaults and closure
// values (an empty cell recorded as None); with `whole`, the items of its
// kwdefaults too.
inline bool same_function(PyObject* row, bool whole) {
    PyObject* f = PyTuple_GET_ITEM(row, 0);
    PyObject* defaults = PyFunction_GET_DEFAULTS(f);
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(f);
    PyObject* kwcopy = PyTuple_GET_ITEM(row, 4);
    PyObject* closure = PyTuple_GET_ITEM(row, 5);
    return PyFunction_GET_CODE(f) == PyTuple_GET_ITEM(row, 1) &&
           (defaults ? defaults : Py_None) == PyTuple_GET_ITEM(row, 2) &&
           (kwdefaults ? kwdefaults : Py_None) == PyTuple_GET_ITEM(row, 3) &&
           (!whole || kwcopy == Py_None || same_items(kwdefaults, kwcopy)) &&
           (closure == Py_None || same_objects(PyFunction_GET_CLOSURE(f), closure, [](PyObject* cell) {
                PyObject* value = PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
                return value != nullptr ? value : Py_None;
            }));
}

// Whether everything captured is as it was.  Without `whole`, what the
// dicts show is left out (the pins, the tables, the kwdefaults' items), and
// each pinned module is tested instead to be still of the module type,
// which no dict shows (a module's __class__ can be assigned).  Never
// fails; nothing runs but identity tests and lookups of exact str keys.
inline bool compare(const State& s, bool whole) {
    // Held: a key's __eq__ could run code that executes the module again.
    Ref pins = Ref::borrow(s.pins);
    Ref functions = Ref::borrow(s.functions);
    Ref tables = Ref::borrow(s.tables);
    Ref modules = Ref::borrow(s.modules);
    Ref mros = Ref::borrow(s.mros);
    Ref absent = Ref::borrow(s.absent);
    return each(mros.get(), [](PyObject* row) { return same_mro(row); }) &&
           (whole || each(modules.get(), [](PyObject* module) { return PyModule_CheckExact(module); })) &&
           (!whole || each(pins.get(), [&](PyObject* row) { return same_pin(row, absent.get()); })) &&
           each(functions.get(), [whole](PyObject* row) { return same_function(row, whole); }) &&
           (!whole || each(tables.get(), [](PyObject* row) {
                return same_items(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1));
            }));
}

// Whether everything captured is as it was: the native engine may run.
inline bool standard(State& s) {
    if (!s.standard || s.pins == nullptr || !PyTuple_Check(s.pins)) {
        return false;
    }
    if (s.held && unchanged(s)) {
        return compare(s, false);
    }
    remember(s);
    s.held = compare(s, true);
    return s.held;
}

// Whether the namespace `ns` holds the standard library's tar reader, with
// its own open, as at execution: what the proof pass refuses is then what
// that reader would be given.  Lookups of exact str keys only.
inline bool standard_reader(const State& s, PyObject* ns, PyObject* tarfile_key, PyObject* open_key) {
    Ref reader;
    Ref open;
    const bool same = s.reader != nullptr && dict_get(ns, tarfile_key, reader) > 0 && reader.get() == s.reader &&
                      dict_get(PyModule_GetDict(reader.get()), open_key, open) > 0 && open.get() == s.reader_open;
    PyErr_Clear();
    return same;
}

}  // namespace world
}  // namespace
}  // namespace korvex
