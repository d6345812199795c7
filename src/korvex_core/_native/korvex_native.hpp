// Helpers shared by korvex_core's extension modules.
//
// Header-only on purpose: every module compiles its own copy, so two modules
// never share a type object or any other run-time state.
//
// - Ref: an owning, move-only reference to a Python object.
// - Function: a function object type whose instances look and behave like
//   Python functions (introspection, inspect.signature, pickling by
//   reference, descriptor binding) while their bodies are C++.
// - Function::global(): a global-name lookup with the semantics of a Python
//   function's LOAD_GLOBAL: the module namespace, then the builtins, else
//   NameError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <memory>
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

// An interned string kept for the life of the process.  Interned strings are
// immutable and shared by the interpreter anyway, so caching them is not
// module state anybody can observe.
inline PyObject* interned(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        slot = PyUnicode_InternFromString(text);
    }
    return slot;
}

// ---------------------------------------------------------------------------
// Function objects

struct Function;
using FunctionBody = PyObject* (*)(Function* self, PyObject* const* args);

struct Param {
    const char* name;
    const char* annotation;
};

// What a module says about one of its functions.  The parameters are the
// positional-or-keyword ones followed by the keyword-only ones.
struct FunctionSpec {
    const char* name;
    const char* doc;  // nullptr: no documentation string
    const Param* params;
    int n_positional;
    int n_kwonly;
    const char* return_annotation;
    FunctionBody body;
};

constexpr int kMaxParams = 8;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* varnames;  // tuple of interned parameter names, in order
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* globals;
    PyObject* builtins;
    PyObject* code;  // made on first access of __code__
    PyObject* type_params;  // __type_params__ (3.12+); nullptr: ()
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* owner;  // the module that made the function (its state lives there)

    // The state of the module that made the function (PyModule_GetState of
    // `owner`; nullptr for a module without state).
    void* module_state() const { return owner != nullptr ? PyModule_GetState(owner) : nullptr; }

    // A module-level name, found as a Python function finds a global: the
    // module namespace, then the builtins, else NameError.  New reference,
    // or an empty Ref with an exception set.
    Ref global(PyObject* key) const;
};

inline PyTypeObject function_type;

inline Ref Function::global(PyObject* key) const {
    PyObject* found = PyDict_GetItemWithError(globals, key);
    if (found != nullptr) {
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    if (PyDict_CheckExact(builtins)) {
        found = PyDict_GetItemWithError(builtins, key);
        if (found != nullptr) {
            return Ref::borrow(found);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    } else {
        Ref value = Ref::steal(PyObject_GetItem(builtins, key));
        if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) {
            return value;
        }
        PyErr_Clear();
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", key));
    if (!message) {
        return {};
    }
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_NameError, message.get()));
    if (!error) {
        return {};
    }
    if (PyObject_SetAttrString(error.get(), "name", key) < 0) {
        return {};
    }
    PyErr_SetObject(PyExc_NameError, error.get());
    return {};
}

// --- argument binding, with the interpreter's own wording --------------------

inline void format_missing(Function* f, const char* kind, PyObject* const* bound, int start, int end) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return;
    }
    for (int i = start; i < end; ++i) {
        if (bound[i] == nullptr) {
            Ref repr = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->varnames, i)));
            if (!repr || PyList_Append(names.get(), repr.get()) < 0) {
                return;
            }
        }
    }
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref joined;
    if (count == 1) {
        joined = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (count == 2) {
        joined = Ref::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0),
                                                 PyList_GET_ITEM(names.get(), 1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.get(), count - 2),
                                                   PyList_GET_ITEM(names.get(), count - 1)));
        Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, count - 2));
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!tail || !head || !comma) {
            return;
        }
        Ref front = Ref::steal(PyUnicode_Join(comma.get(), head.get()));
        if (!front) {
            return;
        }
        joined = Ref::steal(PyUnicode_Concat(front.get(), tail.get()));
    }
    if (!joined) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, count, kind,
                 count == 1 ? "" : "s", joined.get());
}

inline void too_many_positional(Function* f, Py_ssize_t given, PyObject* const* bound) {
    const int npos = f->spec->n_positional;
    Py_ssize_t kwonly_given = 0;
    for (int i = npos; i < npos + f->spec->n_kwonly; ++i) {
        if (bound[i] != nullptr) {
            ++kwonly_given;
        }
    }
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    bool plural;
    Ref sig;
    if (defcount) {
        plural = true;
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %d", npos - defcount, npos));
    } else {
        plural = npos != 1;
        sig = Ref::steal(PyUnicode_FromFormat("%d", npos));
    }
    if (!sig) {
        return;
    }
    Ref kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = Ref::steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                     given != 1 ? "s" : "", kwonly_given,
                                                     kwonly_given != 1 ? "s" : ""));
    } else {
        kwonly_sig = Ref::steal(PyUnicode_FromString(""));
    }
    if (!kwonly_sig) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig.get(),
                 plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
}

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 on the interpreter follows an unexpected keyword with the closest
// parameter name ("... Did you mean 'name'?").  This is its computation: a
// Levenshtein distance over the UTF-8 bytes, where changing a character costs
// 2 and flipping its ASCII case 1, common prefixes and suffixes are trimmed
// first, and a candidate counts only if no more than a third of the
// characters involved need changing and it beats every earlier one.
namespace suggestion {

constexpr std::size_t kMoveCost = 2;
constexpr std::size_t kCaseCost = 1;
constexpr std::size_t kMaxStringSize = 40;

inline std::size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) {
        return kMoveCost;  // not the same letter in either case
    }
    if (a == b) {
        return 0;
    }
    if ('A' <= a && a <= 'Z') {
        a += 'a' - 'A';
    }
    if ('A' <= b && b <= 'Z') {
        b += 'a' - 'A';
    }
    return a == b ? kCaseCost : kMoveCost;
}

// The distance, or max_cost + 1 as soon as it is known to exceed max_cost.
// `row` has room for kMaxStringSize entries.
inline std::size_t distance(const char* a, std::size_t a_size, const char* b, std::size_t b_size,
                            std::size_t max_cost, std::size_t* row) {
    while (a_size && b_size && a[0] == b[0]) {
        ++a, ++b, --a_size, --b_size;
    }
    while (a_size && b_size && a[a_size - 1] == b[b_size - 1]) {
        --a_size, --b_size;
    }
    if (a_size == 0 || b_size == 0) {
        return (a_size + b_size) * kMoveCost;
    }
    if (a_size > kMaxStringSize || b_size > kMaxStringSize) {
        return max_cost + 1;
    }
    if (b_size < a_size) {
        std::swap(a, b);
        std::swap(a_size, b_size);
    }
    if ((b_size - a_size) * kMoveCost > max_cost) {
        return max_cost + 1;
    }
    // One row of the matrix, updated in place: row[i] is the cost from the
    // current prefix of b to a[:i+1].
    for (std::size_t i = 0; i < a_size; ++i) {
        row[i] = (i + 1) * kMoveCost;
    }
    std::size_t result = 0;
    for (std::size_t b_index = 0; b_index < b_size; ++b_index) {
        std::size_t diagonal = result = b_index * kMoveCost;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t i = 0; i < a_size; ++i) {
            std::size_t substitute = diagonal + substitution_cost(b[b_index], a[i]);
            diagonal = row[i];
            std::size_t insert_delete = std::min(result, diagonal) + kMoveCost;
            result = std::min(insert_delete, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) {
            return max_cost + 1;
        }
    }
    return result;
}

// The candidate closest to `name` (borrowed), or nullptr for none.  Never
// leaves an exception set: text that has no UTF-8 form gets no suggestion,
// as in the interpreter.
inline PyObject* closest(PyObject* const* candidates, Py_ssize_t count, PyObject* name) {
    Py_ssize_t name_size;
    const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_size);
    if (name_text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    std::size_t row[kMaxStringSize];
    PyObject* best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(candidates[i], &size);
        if (text == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        if (size == name_size && std::memcmp(text, name_text, static_cast<std::size_t>(size)) == 0) {
            continue;  // the same text as the name: not a suggestion
        }
        // No more than a third of the characters involved may need changing,
        // and a candidate must beat the best one so far.
        std::size_t max_distance = static_cast<std::size_t>(name_size + size + 3) * kMoveCost / 6;
        max_distance = std::min(max_distance, best_distance - 1);
        std::size_t d = distance(name_text, static_cast<std::size_t>(name_size), text,
                                 static_cast<std::size_t>(size), max_distance, row);
        if (d > max_distance) {
            continue;
        }
        if (best == nullptr || d < best_distance) {
            best = candidates[i];
            best_distance = d;
        }
    }
    return best;
}

}  // namespace suggestion
#endif

inline void unexpected_keyword(Function* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    const Py_ssize_t count = f->spec->n_positional + f->spec->n_kwonly;
    PyObject* near = suggestion::closest(PySequence_Fast_ITEMS(f->varnames), count, key);
    if (near != nullptr) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, key, near);
        return;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
}

// Binds a vectorcall to the parameters, in the order and with the messages of
// the interpreter's own binding of Python functions.  On success every slot
// of `bound` holds a new reference.
inline bool bind_arguments(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           Ref* bound) {
    const int npos = f->spec->n_positional;
    const int ntotal = npos + f->spec->n_kwonly;
    PyObject* slot[kMaxParams] = {};
    for (Py_ssize_t i = 0; i < nargs && i < npos; ++i) {
        slot[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return false;
        }
        int index = -1;
        for (int j = 0; j < ntotal; ++j) {
            if (PyTuple_GET_ITEM(f->varnames, j) == key) {
                index = j;
                break;
            }
        }
        for (int j = 0; index < 0 && j < ntotal; ++j) {
            int eq = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(f->varnames, j), Py_EQ);
            if (eq < 0) {
                return false;
            }
            if (eq) {
                index = j;
            }
        }
        if (index < 0) {
            unexpected_keyword(f, key);
            return false;
        }
        if (slot[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            return false;
        }
        slot[index] = args[nargs + k];
    }
    if (nargs > npos) {
        too_many_positional(f, nargs, slot);
        return false;
    }
    if (nargs < npos) {
        Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        Py_ssize_t first_default = npos - defcount;
        for (Py_ssize_t i = nargs; i < first_default; ++i) {
            if (slot[i] == nullptr) {
                format_missing(f, "positional", slot, 0, static_cast<int>(first_default));
                return false;
            }
        }
        for (Py_ssize_t i = first_default; i < npos; ++i) {
            if (slot[i] == nullptr) {
                slot[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
            }
        }
    }
    bool missing = false;
    for (int i = npos; i < ntotal; ++i) {
        if (slot[i] != nullptr) {
            continue;
        }
        if (f->kwdefaults != nullptr) {
            PyObject* value = PyDict_GetItemWithError(f->kwdefaults, PyTuple_GET_ITEM(f->varnames, i));
            if (value != nullptr) {
                slot[i] = value;
                continue;
            }
            if (PyErr_Occurred()) {
                return false;
            }
        }
        missing = true;
    }
    if (missing) {
        format_missing(f, "keyword-only", slot, npos, ntotal);
        return false;
    }
    for (int i = 0; i < ntotal; ++i) {
        bound[i] = Ref::borrow(slot[i]);
    }
    return true;
}

inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = reinterpret_cast<Function*>(callable);
    // Exactly the positional parameters, by position: the arguments are
    // bound as they come (the caller keeps them alive for the call).
    if (kwnames == nullptr && f->spec->n_kwonly == 0 &&
        PyVectorcall_NARGS(nargsf) == static_cast<Py_ssize_t>(f->spec->n_positional)) {
        return f->spec->body(f, args);
    }
    Ref bound[kMaxParams];
    if (!bind_arguments(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) {
        return nullptr;
    }
    PyObject* raw[kMaxParams];
    for (int i = 0; i < kMaxParams; ++i) {
        raw[i] = bound[i].get();
    }
    return f->spec->body(f, raw);
}

// --- the type ---------------------------------------------------------------

inline Function* as_function(PyObject* self) { return reinterpret_cast<Function*>(self); }

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->varnames);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->code);
    Py_VISIT(f->type_params);
    Py_VISIT(f->dict);
    Py_VISIT(f->owner);
    return 0;
}

inline int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->code);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->owner);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    PyObject_GC_Del(self);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Bound like a Python function: looked up on an instance it becomes a method.
inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Pickled by reference: the module and qualified name, like a function.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

inline PyObject* get_str_attr(PyObject* value) {
    Py_INCREF(value);
    return value;
}

inline int set_str_attr(PyObject*& field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(field, value);
    return 0;
}

inline PyObject* function_get_name(PyObject* self, void*) { return get_str_attr(as_function(self)->name); }
inline int function_set_name(PyObject* self, PyObject* value, void*) {
    return set_str_attr(as_function(self)->name, value, "__name__");
}
inline PyObject* function_get_qualname(PyObject* self, void*) { return get_str_attr(as_function(self)->qualname); }
inline int function_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_attr(as_function(self)->qualname, value, "__qualname__");
}

inline PyObject* function_get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) {
            return nullptr;
        }
    }
    Py_INCREF(f->annotations);
    return f->annotations;
}
inline int function_set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}

inline PyObject* none_or(PyObject* value) {
    if (value == nullptr) {
        Py_RETURN_NONE;
    }
    Py_INCREF(value);
    return value;
}

inline PyObject* function_get_defaults(PyObject* self, void*) { return none_or(as_function(self)->defaults); }
inline int function_set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (value != nullptr && PyTuple_GET_SIZE(value) > as_function(self)->spec->n_positional) {
        // More defaults than positional parameters could never be used by
        // the binder and would index past the parameters.
        PyErr_SetString(PyExc_ValueError, "__defaults__ has more items than positional parameters");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->defaults, value);
    return 0;
}

inline PyObject* function_get_kwdefaults(PyObject* self, void*) { return none_or(as_function(self)->kwdefaults); }
inline int function_set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->kwdefaults, value);
    return 0;
}

#if PY_VERSION_HEX >= 0x030C0000
// 3.12 gave functions their type parameters (PEP 695); functools.wraps copies
// them.  A native function has none, but may be given a tuple like any other.
inline PyObject* function_get_type_params(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->type_params == nullptr) {
        return PyTuple_New(0);
    }
    Py_INCREF(f->type_params);
    return f->type_params;
}
inline int function_set_type_params(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(as_function(self)->type_params, value);
    return 0;
}
#endif

inline PyObject* function_get_globals(PyObject* self, void*) { return none_or(as_function(self)->globals); }
inline PyObject* function_get_builtins(PyObject* self, void*) { return none_or(as_function(self)->builtins); }
inline PyObject* function_get_closure(PyObject*, void*) { Py_RETURN_NONE; }

// A code object with the function's name and parameters, compiled from a
// stub definition.  It carries no behaviour; it is what the standard
// library's introspection reads a function's parameters from.
inline PyObject* make_stub_code(Function* f) {
    const FunctionSpec* spec = f->spec;
    std::string source = "def ";
    source += spec->name;
    source += "(";
    for (int i = 0; i < spec->n_positional + spec->n_kwonly; ++i) {
        if (i > 0) {
            source += ", ";
        }
        if (i == spec->n_positional) {
            source += "*, ";
        }
        source += spec->params[i].name;
    }
    source += "): pass\n";
    std::string filename = "<native>";
    PyObject* file = PyDict_GetItemString(f->globals, "__file__");
    if (file != nullptr && PyUnicode_Check(file)) {
        const char* text = PyUnicode_AsUTF8(file);
        if (text == nullptr) {
            return nullptr;
        }
        filename = text;
    }
    Ref module_code = Ref::steal(Py_CompileString(source.c_str(), filename.c_str(), Py_file_input));
    if (!module_code) {
        return nullptr;
    }
    PyObject* consts = reinterpret_cast<PyCodeObject*>(module_code.get())->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(item)) {
            Py_INCREF(item);
            return item;
        }
    }
    PyErr_SetString(PyExc_SystemError, "stub definition produced no code object");
    return nullptr;
}

inline PyObject* function_get_code(PyObject* self, void*) {
    Function* f = as_function(self);
    if (f->code == nullptr) {
        f->code = make_stub_code(f);
        if (f->code == nullptr) {
            return nullptr;
        }
    }
    Py_INCREF(f->code);
    return f->code;
}

// `f.__call__` is `f` itself, so tools that introspect `__call__` of a
// callable object (unittest.mock's autospec, for one) see the real signature.
inline PyObject* function_get_call(PyObject* self, void*) {
    Py_INCREF(self);
    return self;
}

inline PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", function_get_builtins, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"__type_params__", function_get_type_params, function_set_type_params, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyGetSetDef function_call_getset = {"__call__", function_get_call, nullptr, nullptr, nullptr};

inline PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Readies this module's copy of the function type (once per process).
inline bool ready_function_type() {
    PyTypeObject* t = &function_type;
    if (t->tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    Py_SET_REFCNT(t, 1);  // a static type is never deallocated
    t->tp_name = "function";
    t->tp_basicsize = sizeof(Function);
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t->tp_vectorcall_offset = offsetof(Function, vectorcall);
    t->tp_call = PyVectorcall_Call;
    t->tp_dealloc = function_dealloc;
    t->tp_repr = function_repr;
    t->tp_traverse = function_traverse;
    t->tp_clear = function_clear;
    t->tp_descr_get = function_descr_get;
    t->tp_getset = function_getset;
    t->tp_members = function_members;
    t->tp_methods = function_methods;
    t->tp_dictoffset = offsetof(Function, dict);
    t->tp_weaklistoffset = offsetof(Function, weakreflist);
    if (PyType_Ready(t) < 0) {
        return false;
    }
    Ref call = Ref::steal(PyDescr_NewGetSet(t, &function_call_getset));
    if (!call || PyDict_SetItemString(t->tp_dict, "__call__", call.get()) < 0) {
        return false;
    }
    PyType_Modified(t);
    return true;
}

// Makes a function of `module` from its spec.  `defaults` (a tuple) and
// `kwdefaults` (a dict) may be nullptr; they are borrowed.
inline Ref make_function(PyObject* module, const FunctionSpec& spec, PyObject* defaults = nullptr,
                         PyObject* kwdefaults = nullptr) {
    if (!ready_function_type()) {
        return {};
    }
    const int ntotal = spec.n_positional + spec.n_kwonly;
    if (ntotal > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters for a native function");
        return {};
    }
    PyObject* globals = PyModule_GetDict(module);
    if (globals == nullptr) {
        return {};
    }
    Ref module_name = Ref::borrow(PyDict_GetItemString(globals, "__name__"));
    if (!module_name) {
        PyErr_SetString(PyExc_SystemError, "module has no __name__");
        return {};
    }
    Ref builtins = Ref::borrow(PyDict_GetItemString(globals, "__builtins__"));
    if (builtins && PyModule_Check(builtins.get())) {
        builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
    }
    if (!builtins) {
        builtins = Ref::borrow(PyEval_GetBuiltins());
    }
    Ref varnames = Ref::steal(PyTuple_New(ntotal));
    Ref annotations = Ref::steal(PyDict_New());
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref::borrow(Py_None);
    if (!varnames || !annotations || !name || !doc) {
        return {};
    }
    for (int i = 0; i < ntotal; ++i) {
        PyObject* param = PyUnicode_InternFromString(spec.params[i].name);
        if (param == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(varnames.get(), i, param);
        Ref annotation = Ref::steal(PyUnicode_FromString(spec.params[i].annotation));
        if (!annotation || PyDict_SetItem(annotations.get(), param, annotation.get()) < 0) {
            return {};
        }
    }
    Ref returns = Ref::steal(PyUnicode_FromString(spec.return_annotation));
    if (!returns || PyDict_SetItemString(annotations.get(), "return", returns.get()) < 0) {
        return {};
    }
    Function* f = PyObject_GC_New(Function, &function_type);
    if (f == nullptr) {
        return {};
    }
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    f->varnames = varnames.release();
    Py_INCREF(name.get());
    f->qualname = name.get();
    f->name = name.release();
    f->module = module_name.release();
    f->doc = doc.release();
    f->annotations = annotations.release();
    Py_XINCREF(defaults);
    f->defaults = defaults;
    Py_XINCREF(kwdefaults);
    f->kwdefaults = kwdefaults;
    Py_INCREF(globals);
    f->globals = globals;
    f->builtins = builtins.release();
    f->code = nullptr;
    f->type_params = nullptr;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    Py_INCREF(module);
    f->owner = module;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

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
    return ns != nullptr && (PyDict_GetItemString(ns, "__builtins__") != nullptr ||
                             PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) == 0);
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
