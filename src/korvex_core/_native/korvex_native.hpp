// Helpers shared by korvex_core's extension modules.
//
// Header-only on purpose: every module compiles its own copy, and all
// run-time data lives in each module's state, so two modules (or two
// interpreters) never share an object.
//
// - Ref: an owning, move-only reference to a Python object.
// - One error convention: a helper returns an owning Ref (empty with an
//   exception set on error) or a bool (false with an exception set), and
//   its caller returns at once.  `entry` keeps C++ exceptions out of the
//   interpreter; `Handling` is an except clause.
// - lookup_global(): a module-level name found as a Python function finds it.
// - make_function(): a module-level function that is a real Python function
//   (a short definition compiled at module execution) whose body hands its
//   arguments to a native callable held in its closure.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstring>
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

// dict[key] into `out`: 1 found, 0 missing, -1 with an exception set.  The
// value is owned at once, so nothing can free it under the caller.
inline int dict_get(PyObject* dict, PyObject* key, Ref& out) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    const int result = PyDict_GetItemRef(dict, key, &found);
    out = Ref::steal(found);
    return result;
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);
    out = Ref::borrow(found);
    if (found != nullptr) {
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
#endif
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
    PyObject* type() const { return reinterpret_cast<PyObject*>(Py_TYPE(error_.get())); }
    // The traceback, or None.
    Ref traceback() const {
        PyObject* traceback = PyException_GetTraceback(error_.get());
        return traceback != nullptr ? Ref::steal(traceback) : Ref::borrow(Py_None);
    }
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

// A native entry point: the argument count checked (the callable can be
// dug out of the closure and called by hand) and no C++ exception let into
// the interpreter.
template <Impl impl, Py_ssize_t arity>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != arity) {
        PyErr_Format(PyExc_TypeError, "expected %zd arguments, got %zd", arity, nargs);
        return nullptr;
    }
    try {
        return impl(module, args);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return nullptr;
    }
}

// A module's exec slot with no C++ exception let into the interpreter.
template <int (*exec)(PyObject*)>
int exec_entry(PyObject* module) {
    try {
        return exec(module);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return -1;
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
inline std::string function_source(const FunctionDef& def) {
    std::string source = "def _factory(_impl):\n    def ";
    source += def.name;
    source += "(";
    source += def.parameters;
    source += ") -> ";
    source += def.returns;
    source += ":\n        return _impl(";
    source += def.arguments;
    source += ")\n    return ";
    source += def.name;
    source += "\n";
    return source;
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

// A small Python function for a statement whose rules are the
// interpreter's (unpacking, for one), defined at module execution: `source`
// defines `name` in a namespace of its own that holds only `builtins`, under
// the file name <module.name>, with its source where tracebacks find it.
inline Ref define_helper(PyObject* module, PyObject* builtins, const char* name, const char* source) {
    const char* module_name = PyModule_GetName(module);
    Ref filename = module_name != nullptr ? Ref::steal(PyUnicode_FromFormat("<%s.%s>", module_name, name)) : Ref();
    Ref code = filename ? Ref::steal(Py_CompileStringObject(source, filename.get(), Py_file_input, nullptr, -1))
                        : Ref();
    Ref ns = code ? Ref::steal(Py_BuildValue("{sOss}", "__builtins__", builtins, "__name__", module_name)) : Ref();
    if (!ns || !Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get())) ||
        !register_source(filename.get(), source)) {
        return {};
    }
    // Nothing but the definition has run in `ns`.
    Ref helper = Ref::borrow(PyDict_GetItemString(ns.get(), name));
    if (!helper) {
        PyErr_Format(PyExc_SystemError, "helper %s missing", name);
    }
    return helper;
}

// Sets attribute `name` of `obj` from a C text (nullptr: None).
inline bool set_text_attr(PyObject* obj, const char* name, const char* text) {
    Ref value = text != nullptr ? Ref::steal(PyUnicode_FromString(text)) : Ref::borrow(Py_None);
    return value && PyObject_SetAttrString(obj, name, value.get()) == 0;
}

// A module-level function of `module`: a real Python function defined in
// the module's namespace (so its __module__, __globals__ and __builtins__
// are the module's), named `def.name` with the signature, annotations and
// doc given, whose body calls `def.native` bound to the module.
inline Ref make_function(PyObject* module, FunctionDef& def) {
    PyObject* globals = PyModule_GetDict(module);
    const char* module_name = PyModule_GetName(module);
    if (globals == nullptr || module_name == nullptr) {
        return {};
    }
    const std::string source = function_source(def);
    const std::string filename = std::string("<") + module_name + "." + def.name + ">";
    Ref code = Ref::steal(Py_CompileString(source.c_str(), filename.c_str(), Py_file_input));
    Ref local = code ? Ref::steal(PyDict_New()) : Ref();
    if (!local || !Ref::steal(PyEval_EvalCode(code.get(), globals, local.get()))) {
        return {};
    }
    // Nothing but the definition above has run in `local`.
    Ref factory = Ref::borrow(PyDict_GetItemString(local.get(), "_factory"));
    if (!factory) {
        PyErr_SetString(PyExc_SystemError, "function factory missing");
        return {};
    }
    Ref name = Ref::steal(PyUnicode_FromString(module_name));
    Ref impl = name ? Ref::steal(PyCFunction_NewEx(&def.native, module, name.get())) : Ref();
    Ref function = impl ? Ref::steal(PyObject_CallOneArg(factory.get(), impl.get())) : Ref();
    if (!function || !set_text_attr(function.get(), "__qualname__", def.name) ||
        !set_text_attr(function.get(), "__doc__", def.doc)) {
        return {};
    }
#if PY_VERSION_HEX >= 0x030B0000
    // The code's own qualified name, as tracebacks show it, without the
    // factory it was made in.
    Ref old = Ref::steal(PyObject_GetAttrString(function.get(), "__code__"));
    Ref replace = old ? Ref::steal(PyObject_GetAttrString(old.get(), "replace")) : Ref();
    Ref qualname = replace ? Ref::steal(PyUnicode_FromString(def.name)) : Ref();
    Ref kwargs = qualname ? Ref::steal(Py_BuildValue("{sO}", "co_qualname", qualname.get())) : Ref();
    Ref empty = kwargs ? Ref::steal(PyTuple_New(0)) : Ref();
    Ref renamed = empty ? Ref::steal(PyObject_Call(replace.get(), empty.get(), kwargs.get())) : Ref();
    if (!renamed || PyObject_SetAttrString(function.get(), "__code__", renamed.get()) < 0) {
        return {};
    }
#endif
    Ref file = Ref::steal(PyUnicode_FromString(filename.c_str()));
    if (!file || !register_source(file.get(), source)) {
        return {};
    }
    return function;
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
    const int has = key ? PyDict_Contains(ns, key.get()) : -1;
    // The builtins of the code running the import, as exec() gives them.
#if PY_VERSION_HEX >= 0x030D0000
    Ref builtins = has == 0 ? Ref::steal(PyEval_GetFrameBuiltins()) : Ref();
#else
    Ref builtins = has == 0 ? Ref::borrow(PyEval_GetBuiltins()) : Ref();
#endif
    return has > 0 || (builtins && PyDict_SetItem(ns, key.get(), builtins.get()) == 0);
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

// Whether `obj` is a module of that name, of the module type itself (a
// subclass could answer attribute reads its namespace does not hold).
// Never fails.
inline bool module_named(PyObject* obj, const char* name) {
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

// The __builtins__ of the module's functions (as a function made in its
// namespace gets them), for lookup_global().
inline Ref builtins_of(PyObject* function) { return Ref::steal(PyObject_GetAttrString(function, "__builtins__")); }

}  // namespace
}  // namespace korvex
