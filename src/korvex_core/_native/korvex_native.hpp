// Helpers shared by korvex_core's extension modules.
//
// Header-only on purpose: every module compiles its own copy, and all
// run-time data lives in each module's state, so two modules (or two
// interpreters) never share an object.
//
// - Ref: an owning, move-only reference to a Python object.
// - One error convention: a helper returns an owning Ref (empty with an
//   exception set on error) or a bool (false with an exception set), and
//   its caller returns at once.  `guarded` keeps C++ exceptions out of the
//   interpreter; `Handling` is an except clause.
// - lookup_global(): a module-level name found as a Python function finds it.
// - make_function(): a module-level function that is a real Python function
//   (a short definition compiled at module execution) whose body hands its
//   arguments to a native callable held in its closure.
// - module_slots: a module's slots, its exec function behind `guarded`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
// The newest C API's names on older interpreters (python/pythoncapi-compat),
// found as a system header (see CMakeLists.txt).
#include <_native/pythoncapi_compat.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace korvex {
namespace {

// ---------------------------------------------------------------------------
// Owning reference

class Ref {
  public:
    Ref() noexcept = default;
    // Implicit on purpose: an empty Ref may be written as nullptr.
    // cppcheck-suppress noExplicitConstructor
    Ref(std::nullptr_t) noexcept {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (nullptr, as returned on error, is fine).
    static Ref steal(PyObject* obj) noexcept {
        Ref r;
        r.ptr_ = obj;
        return r;
    }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return steal(obj);
    }

    PyObject* get() const noexcept { return ptr_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() noexcept {
        PyObject* obj = ptr_;
        ptr_ = nullptr;
        return obj;
    }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

  private:
    PyObject* ptr_ = nullptr;
};

// ---------------------------------------------------------------------------
// The C API as the newest interpreter spells it, with shims for older ones
// where pythoncapi_compat.h has none

// A new tuple of `count` items, the i-th the new reference `make(i)` gives
// (nullptr on error, which leaves the tuple empty).
template <typename Make>
Ref tuple_of(Py_ssize_t count, Make&& make) {
    Ref tuple = Ref::steal(PyTuple_New(count));
    for (Py_ssize_t i = 0; tuple && i < count; ++i) {
        PyObject* item = make(i);
        if (item == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(tuple.get(), i, item);
    }
    return tuple;
}

// dict[key] into `out`: 1 found, 0 missing, -1 with an exception set.  The
// value is owned at once, so nothing can free it under the caller.
inline int dict_get(PyObject* dict, PyObject* key, Ref& out) {
    PyObject* found = nullptr;
    const int result = PyDict_GetItemRef(dict, key, &found);
    out = Ref::steal(found);
    return result;
}

// The same, the key a C text.
inline int dict_get(PyObject* dict, const char* key, Ref& out) {
    PyObject* found = nullptr;
    const int result = PyDict_GetItemStringRef(dict, key, &found);
    out = Ref::steal(found);
    return result;
}

// The exception being raised, taken out of the thread state (normalised,
// its traceback attached); empty when none is set.
inline Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return {};
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        (void)PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

// Raises `error` (as taken by take_error) again; nothing for an empty one.
inline void restore_error(Ref error) {
    if (!error) {
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release());
#else
    PyObject* value = error.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// An except clause: takes the exception being raised and makes it the one
// being handled (sys.exception()) while this object lives, so that an error
// raised meanwhile gets it as its __context__.
class Handling {
  public:
    Handling() : error_(take_error()) {
        if (!error_) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
            error_ = take_error();
        }
#if PY_VERSION_HEX >= 0x030B0000
        saved_ = Ref::steal(PyErr_GetHandledException());
        PyErr_SetHandledException(error_.get());
#else
        PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_traceback_);
        PyObject* error_type = reinterpret_cast<PyObject*>(Py_TYPE(error_.get()));
        Py_INCREF(error_type);
        Py_INCREF(error_.get());
        PyErr_SetExcInfo(error_type, error_.get(), PyException_GetTraceback(error_.get()));
#endif
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(saved_.get());
#else
        PyErr_SetExcInfo(saved_type_, saved_value_, saved_traceback_);
#endif
    }

    PyObject* error() const { return error_.get(); }
    bool matches(PyObject* types) const { return PyErr_GivenExceptionMatches(error_.get(), types) != 0; }

    // `raise`: the same exception again.  Returns false, for returning at once.
    bool reraise() {
        restore_error(std::move(error_));
        return false;
    }

  private:
    Ref error_;
#if PY_VERSION_HEX >= 0x030B0000
    Ref saved_;
#else
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_traceback_ = nullptr;
#endif
};

// ---------------------------------------------------------------------------
// Module state

// A module's names: a struct of PyObject* kept in its state, with a table
// of the members that hold interned texts and a list of the other members.
template <typename Names>
struct NameText {
    PyObject* Names::*slot;
    const char* text;
};

template <typename Names, std::size_t N>
bool intern_texts(Names& names, const NameText<Names> (&texts)[N]) {
    for (const auto& text : texts) {
        if ((names.*text.slot = PyUnicode_InternFromString(text.text)) == nullptr) {
            return false;
        }
    }
    return true;
}

template <typename Names, std::size_t N, std::size_t M>
int visit_names(const Names& names, const NameText<Names> (&texts)[N], PyObject* Names::* const (&objects)[M],
                visitproc visit, void* arg) {
    for (const auto& text : texts) {
        Py_VISIT(names.*text.slot);
    }
    for (auto slot : objects) {
        Py_VISIT(names.*slot);
    }
    return 0;
}

template <typename Names, std::size_t N, std::size_t M>
void clear_names(Names& names, const NameText<Names> (&texts)[N], PyObject* Names::* const (&objects)[M]) {
    for (const auto& text : texts) {
        Py_CLEAR(names.*text.slot);
    }
    for (auto slot : objects) {
        Py_CLEAR(names.*slot);
    }
}

template <typename State>
State* state_of(PyObject* module) {
    return static_cast<State*>(PyModule_GetState(module));
}

// ---------------------------------------------------------------------------
// Globals

// A module-level name as the interpreter finds a global of a function of
// `module`: the namespace, then `builtins` (the function's __builtins__).
// Where neither holds it, the name is evaluated against those builtins, so
// that the interpreter raises its own NameError (and a builtins object that
// is not a dict is read as the interpreter reads one).
inline Ref lookup_global(PyObject* module, PyObject* builtins, PyObject* name) {
    Ref found;
    if (dict_get(PyModule_GetDict(module), name, found) != 0 ||
        (PyDict_CheckExact(builtins) && dict_get(builtins, name, found) != 0)) {
        return found;
    }
    const char* text = PyUnicode_AsUTF8(name);
    Ref globals = text != nullptr ? Ref::steal(PyDict_New()) : Ref();
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", builtins) < 0) {
        return {};
    }
    return Ref::steal(PyRun_String(text, Py_eval_input, globals.get(), globals.get()));
}

// ---------------------------------------------------------------------------
// Functions

// The native side of a module-level function: called by the function's
// body with the module and its parameters, in order.
using Impl = PyObject* (*)(PyObject* module, PyObject* const* args);

// What `body` returns, with no C++ exception let out: a failed allocation
// raises MemoryError, any other exception SystemError, and `failed` is
// returned.
template <typename Result, typename Body>
Result guarded(Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return failed;
}

// A native entry point: the argument count checked (the callable can be
// dug out of the closure and called by hand) and no C++ exception let into
// the interpreter.
template <Impl impl, Py_ssize_t arity>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != arity) {
        PyErr_Format(PyExc_TypeError, "expected %zd arguments, got %zd", arity, nargs);
        return nullptr;
    }
    return guarded<PyObject*>(nullptr, [&] { return impl(module, args); });
}

// A module's exec slot with no C++ exception let into the interpreter.
template <int (*exec)(PyObject*)>
int exec_entry(PyObject* module) {
    return guarded(-1, [&] { return exec(module); });
}

// A module's slots: its exec function, and (from 3.12) a GIL of each
// interpreter's own, as everything the module holds lives in its state.
template <int (*exec)(PyObject*)>
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_entry<exec>)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// The method a function's body calls: `impl` through `entry`.
template <Impl impl, Py_ssize_t arity>
PyMethodDef native_method() noexcept {
    return {"_impl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry<impl, arity>)),
            METH_FASTCALL, nullptr};
}

// What a module says about one of its functions.
struct FunctionDef {
    const char* name;
    // The parameter list as written in a def, with string annotations and
    // defaults: "name: 'str'".
    const char* parameters;
    // The arguments handed on, in the order the native side takes them.
    const char* arguments;
    const char* returns;  // the return annotation, as written: "'None'"
    const char* doc;      // nullptr: no documentation string
    PyMethodDef native;   // METH_FASTCALL, called with the module as self
};

// The source of one function: a factory whose only parameter is the
// native callable, so that the function's body finds it in its closure.
// The name is declared global: the compiler then gives the function its
// own name as its qualified name (not the factory's), and the factory binds
// it in the module's namespace, as a def at module level does.
inline std::string function_source(const FunctionDef& def) {
    const std::string name = def.name;
    return "def _factory(_impl):\n"
           "    global " + name + "\n" +
           "    def " + name + "(" + def.parameters + ") -> " + def.returns + ":\n" +
           "        return _impl(" + def.arguments + ")\n" +
           "    return " + name + "\n";
}

// Keeps the source where linecache (and so inspect.getsource and
// tracebacks) finds it; an entry without a modification time is never
// checked against a file.
inline bool register_source(PyObject* filename, const std::string& source) {
    Ref linecache = Ref::steal(PyImport_ImportModule("linecache"));
    Ref cache = linecache ? Ref::steal(PyObject_GetAttrString(linecache.get(), "cache")) : Ref();
    Ref text = cache ? Ref::steal(PyUnicode_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())))
                     : Ref();
    Ref lines = text ? Ref::steal(PyUnicode_Splitlines(text.get(), 1)) : Ref();
    Ref cached = lines ? Ref::steal(Py_BuildValue("(nOOO)", static_cast<Py_ssize_t>(source.size()), Py_None,
                                                  lines.get(), filename))
                       : Ref();
    return cached && PyObject_SetItem(cache.get(), filename, cached.get()) == 0;
}

// Runs `source`, compiled under the file name <module.name> with its source
// where tracebacks find it, in `globals` and `locals`; gives back what it
// bound to `defined` in `locals`.
inline Ref run_definition(PyObject* module, const char* name, const std::string& source, PyObject* globals,
                          PyObject* locals, const char* defined) {
    const char* module_name = PyModule_GetName(module);
    Ref filename = module_name != nullptr ? Ref::steal(PyUnicode_FromFormat("<%s.%s>", module_name, name)) : Ref();
    Ref code = filename ? Ref::steal(Py_CompileStringObject(source.c_str(), filename.get(), Py_file_input, nullptr, -1))
                        : Ref();
    if (!code || !Ref::steal(PyEval_EvalCode(code.get(), globals, locals)) ||
        !register_source(filename.get(), source)) {
        return {};
    }
    // Nothing but the definition has run in `locals`.
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(locals, defined, &found) == 0) {
        PyErr_Format(PyExc_SystemError, "helper %s missing", defined);
    }
    return Ref::steal(found);
}

// A small Python function for a statement whose rules are the
// interpreter's (unpacking, for one), defined at module execution: `source`
// defines `name` in a namespace of its own that holds only `builtins`, under
// the file name <module.name>.
inline Ref define_helper(PyObject* module, PyObject* builtins, const char* name, const char* source) {
    const char* module_name = PyModule_GetName(module);
    Ref ns = module_name != nullptr
                 ? Ref::steal(Py_BuildValue("{sOss}", "__builtins__", builtins, "__name__", module_name))
                 : Ref();
    return ns ? run_definition(module, name, source, ns.get(), ns.get(), name) : Ref();
}

// A module-level function of `module`: a real Python function defined in
// the module's namespace (so its __module__, __globals__ and __builtins__
// are the module's), named `def.name` with the signature, annotations and
// doc given, whose body calls `def.native` bound to the module.
inline Ref make_function(PyObject* module, FunctionDef& def) {
    PyObject* globals = PyModule_GetDict(module);
    Ref local = globals != nullptr ? Ref::steal(PyDict_New()) : Ref();
    Ref factory = local ? run_definition(module, def.name, function_source(def), globals, local.get(), "_factory")
                        : Ref();
    Ref name = factory ? Ref::steal(PyModule_GetNameObject(module)) : Ref();
    Ref impl = name ? Ref::steal(PyCFunction_NewEx(&def.native, module, name.get())) : Ref();
    Ref function = impl ? Ref::steal(PyObject_CallOneArg(factory.get(), impl.get())) : Ref();
    Ref doc = def.doc != nullptr ? Ref::steal(PyUnicode_FromString(def.doc)) : Ref::borrow(Py_None);
    if (!function || !doc || PyObject_SetAttrString(function.get(), "__doc__", doc.get()) < 0) {
        return {};
    }
    return function;
}

// Defines the module's functions in order; `builtins` is given those of
// the first (as every function made in the namespace gets them), for
// lookup_global().
template <std::size_t N>
bool define_functions(PyObject* module, FunctionDef (&defs)[N], PyObject*& builtins) {
    for (FunctionDef& def : defs) {
        Ref function = make_function(module, def);
        if (!function || (builtins == nullptr &&
                          (builtins = PyObject_GetAttrString(function.get(), "__builtins__")) == nullptr)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Filling a namespace

// Binds `value` in the module namespace (a new reference is taken).
inline bool set_global(PyObject* module, const char* name, PyObject* value) {
    return value != nullptr && PyModule_AddObjectRef(module, name, value) == 0;
}

// `import name` at module level: binds the module under its own last name.
inline Ref import_module(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

// What the interpreter gives a Python module's namespace before its first
// statement runs: __builtins__, so the module's functions find the builtins.
inline bool start_namespace(PyObject* module) {
    PyObject* ns = PyModule_GetDict(module);
    if (ns == nullptr) {
        return false;
    }
    Ref key = Ref::steal(PyUnicode_InternFromString("__builtins__"));
    // The builtins of the code running the import, as exec() gives them.
#if PY_VERSION_HEX >= 0x030D0000
    Ref builtins = key ? Ref::steal(PyEval_GetFrameBuiltins()) : Ref();
#else
    Ref builtins = key ? Ref::borrow(PyEval_GetBuiltins()) : Ref();
#endif
    return builtins && PyDict_SetDefaultRef(ns, key.get(), builtins.get(), nullptr) >= 0;
}

// `import a, b, ...` at module level, binding each module under its name.
inline bool import_modules(PyObject* module, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        Ref imported = import_module(name);
        if (!set_global(module, name, imported.get())) {
            return false;
        }
    }
    return true;
}

// `from source import a, b, ...` at module level, in that order.
inline bool import_names(PyObject* module, const char* source, std::initializer_list<const char*> names) {
    Ref from = import_module(source);
    if (!from) {
        return false;
    }
    for (const char* name : names) {
        Ref value = Ref::steal(PyObject_GetAttrString(from.get(), name));
        if (!set_global(module, name, value.get())) {
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace korvex
