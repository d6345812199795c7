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
// capture (native_facts).
//
// A call runs the native engine only while every captured binding is still
// the same object, every captured function keeps its code, defaults and
// closure, and every dict held as a class attribute (a dispatch table) keeps
// its items.  Names no step reaches (builtins._ of a REPL, the extraction
// filter of PEP 706) are not captured and switch nothing.  Being traced,
// profiled or monitored is not part of the decision.  The comparison is made
// once, at the start of the call; a rebinding made while a call runs (by a
// finaliser, or another thread while the lock is released) governs the next
// call.
#pragma once

#include "korvex_native.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace korvex {
namespace {
namespace world {

// Kept in the module state; starts zeroed.  Tuples, built once at capture,
// so that nothing which reaches them (gc.get_referents) can change them.
struct State {
    PyObject* pins;       // (dict, key, value)...; value is `absent` for a name that must stay unbound
    PyObject* functions;  // (function, code, defaults, kwdefaults, kwdefaults' items, closure values)...
    PyObject* tables;     // (dict, its items)...
    PyObject* absent;     // the marker of an unbound name
    PyObject* reader;       // the standard library's tar reader, as the namespace held it at execution
    PyObject* reader_open;  // and its own open
    bool standard;        // everything reached at execution was the standard library's own
};

inline int traverse(const State& s, visitproc visit, void* arg) {
    Py_VISIT(s.pins);
    Py_VISIT(s.functions);
    Py_VISIT(s.tables);
    Py_VISIT(s.absent);
    Py_VISIT(s.reader);
    Py_VISIT(s.reader_open);
    return 0;
}

inline void clear(State& s) {
    s.standard = false;
    Py_CLEAR(s.pins);
    Py_CLEAR(s.functions);
    Py_CLEAR(s.tables);
    Py_CLEAR(s.absent);
    Py_CLEAR(s.reader);
    Py_CLEAR(s.reader_open);
}

// The standard library's own values, read from its source: what the walk
// found bound in a reached module or class, compared at execution with what
// the owner's source binds there where the source shows it plainly (a
// literal, names bound to literals, a def of the name or of the name it
// aliases, with its literal defaults).  A patch made before the module was
// imported (`TarInfo.isfile = TarInfo.issym`, `BLOCKSIZE = 1024`, a
// function's defaults) is so not taken for the standard library.  Python,
// compiled at execution: the source is read with the interpreter's own
// parser.  Nothing is executed.
constexpr const char kAgreesSource[] = R"PY(
def agrees(rows):
    """Whether each of rows, (owner, name, value) with owner a module or a class of the standard
    library, is the binding its owner's source makes, wherever the source shows it plainly: a
    literal, or names bound to literals; a def of that name, or of the name it aliases, with its
    literal defaults.  So a patch made before the module was imported is seen."""
    import ast
    import sys

    class Unknown(Exception):
        pass

    plain = (bool, int, float, str, bytes, tuple, frozenset, type(None))
    decorators = {"classmethod", "staticmethod", "abstractmethod"}
    operations = {ast.Add: "__add__", ast.Sub: "__sub__", ast.Mult: "__mul__", ast.LShift: "__lshift__",
                  ast.BitOr: "__or__"}
    modules = {}
    classes = {}

    def scope(body, parent, attributes=()):
        # (bound, parent): the names the body binds once and plainly at its own level; any other
        # binding there (in a block, by an import, twice, or as an attribute set anywhere) is None.
        bound = {}
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                bound[node.name] = node if node.name not in bound else None
                continue
            if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
                name = node.targets[0].id
                bound[name] = node.value if name not in bound else None
                continue
            for inner in ast.walk(node):
                if isinstance(inner, ast.Name) and not isinstance(inner.ctx, ast.Load):
                    bound[inner.id] = None
                elif isinstance(inner, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                    bound[inner.name] = None
                elif isinstance(inner, ast.alias):
                    if inner.name == "*":
                        bound = dict.fromkeys(bound)
                    else:
                        bound[(inner.asname or inner.name).partition(".")[0]] = None
        for name in attributes:
            if name in bound:
                bound[name] = None
        return bound, parent

    def module_scope(module):
        key = id(module)
        if key not in modules:
            modules[key] = None
            path = getattr(module, "__file__", None)
            if not isinstance(path, str) or not path.endswith(".py"):
                return None
            try:
                with open(path, "rb") as handle:
                    tree = ast.parse(handle.read())
            except (OSError, SyntaxError, ValueError):
                return None
            rebound, attributes = set(), set()
            for inner in ast.walk(tree):
                if isinstance(inner, (ast.Global, ast.Nonlocal)):
                    rebound.update(inner.names)
                elif isinstance(inner, ast.Attribute) and not isinstance(inner.ctx, ast.Load):
                    attributes.add(inner.attr)
            # Code run at import (outside any def) that binds names it does not spell, by setattr or
            # through globals(): nothing of the module is plain then.
            run, pending, namespaces = [], list(tree.body), set()
            while pending:
                inner = pending.pop()
                run.append(inner)
                if isinstance(inner, ast.Assign) and getattr(inner.value, "func", None) is not None and \
                        getattr(inner.value.func, "id", None) in ("globals", "vars"):
                    namespaces.update(target.id for target in inner.targets if isinstance(target, ast.Name))
                if not isinstance(inner, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                    pending.extend(ast.iter_child_nodes(inner))

            def namespace(node):
                return getattr(getattr(node, "func", None), "id", None) in ("globals", "vars") or \
                    getattr(node, "id", None) in namespaces

            for inner in run:
                if isinstance(inner, ast.Call) and getattr(inner.func, "id", None) == "setattr" or \
                        isinstance(inner, ast.Subscript) and not isinstance(inner.ctx, ast.Load) and \
                        namespace(inner.value) or \
                        isinstance(inner, ast.Call) and isinstance(inner.func, ast.Attribute) and \
                        inner.func.attr in ("update", "setdefault", "__setitem__") and namespace(inner.func.value):
                    return None
            bound, _ = scope(tree.body, None, rebound)
            modules[key] = (bound, None), tree, attributes
        return modules[key]

    def class_scope(cls):
        # Once a class: a class has a row for every name read on it.
        if id(cls) not in classes:
            classes[id(cls)] = class_body(cls)
        return classes[id(cls)]

    def class_body(cls):
        module = sys.modules.get(getattr(cls, "__module__", None))
        found = module_scope(module) if module is not None else None
        qualname = getattr(cls, "__qualname__", None)
        if found is None or not isinstance(qualname, str) or "<" in qualname:
            return None
        top, _, attributes = found
        where = top
        for part in qualname.split("."):
            node = where[0].get(part)
            if not isinstance(node, ast.ClassDef):
                return None
            # A class body sees its own names, then the module's.
            where = scope(node.body, top, attributes)
        return where

    def lookup(name, where):
        while where is not None:
            bound, parent = where
            if name in bound:
                if bound[name] is None:
                    raise Unknown
                return bound[name], where
            where = parent
        raise Unknown

    def literal(node, where, depth=0):
        if depth > 40:
            raise Unknown
        if isinstance(node, ast.Constant):
            return node.value
        if isinstance(node, ast.Tuple):
            return tuple(literal(item, where, depth + 1) for item in node.elts)
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            value = literal(node.operand, where, depth + 1)
            if type(value) in (int, float):
                return -value
        if isinstance(node, ast.BinOp) and type(node.op) in operations:
            left, right = literal(node.left, where, depth + 1), literal(node.right, where, depth + 1)
            if (type(left) is int and type(right) is int) or (
                    type(left) is type(right) and type(left) in (str, bytes, tuple) and isinstance(node.op, ast.Add)):
                return getattr(left, operations[type(node.op)])(right)
        if isinstance(node, ast.Name):
            value, found = lookup(node.id, where)
            return literal(value, found, depth + 1)
        raise Unknown

    def definition(name, where, depth=0):
        node, found = lookup(name, where)
        if isinstance(node, ast.Name) and depth < 40:
            return definition(node.id, found, depth + 1)
        if not isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) or any(
                getattr(decorator, "id", getattr(decorator, "attr", None)) not in decorators
                for decorator in node.decorator_list):
            raise Unknown
        return node, found

    def same(value, expected):
        return type(value) is type(expected) and value == expected

    def known(default, where):
        try:
            return True, literal(default, where)
        except Unknown:
            return False, None

    def same_function(function, node, where):
        if function.__code__.co_name != node.name:
            return False
        given = function.__defaults__ or ()
        if len(given) != len(node.args.defaults):
            return False
        for value, default in zip(given, node.args.defaults):
            evaluated, expected = known(default, where)
            if evaluated and not same(value, expected):
                return False
        keywords = function.__kwdefaults__ or {}
        for arg, default in zip(node.args.kwonlyargs, node.args.kw_defaults):
            evaluated, expected = known(default, where) if default is not None else (False, None)
            if evaluated and (arg.arg not in keywords or not same(keywords[arg.arg], expected)):
                return False
        return True

    for owner, name, value in rows:
        if isinstance(owner, type):
            where = class_scope(owner)
        else:
            found = module_scope(owner)
            where = found[0] if found is not None else None
        if where is None:
            continue
        function = value.__func__ if isinstance(value, (classmethod, staticmethod)) else value
        try:
            if type(function).__name__ == "function":
                node, found = definition(name, where)
                if not same_function(function, node, found):
                    return False
            elif type(value) in plain:
                expected, found = lookup(name, where)
                if not same(value, literal(expected, found)):
                    return False
        except Unknown:
            continue
    return True
)PY";

// A class whose attributes can be rebound (a heap type without the
// immutable flag); its attributes live in its own dict.
inline bool mutable_type(PyObject* type) {
    const unsigned long flags = PyType_GetFlags(reinterpret_cast<PyTypeObject*>(type));
    return (flags & Py_TPFLAGS_HEAPTYPE) != 0 && (flags & Py_TPFLAGS_IMMUTABLETYPE) == 0;
}

inline Ref type_dict(PyObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
#else
    return Ref::borrow(reinterpret_cast<PyTypeObject*>(type)->tp_dict);
#endif
}

// The values of a function's closure cells, or None.
inline Ref closure_values(PyObject* function) {
    PyObject* closure = PyFunction_GetClosure(function);
    if (closure == nullptr || !PyTuple_Check(closure)) {
        return Ref::borrow(Py_None);
    }
    Ref values = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(closure)));
    if (!values) {
        return {};
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
        PyObject* cell = PyTuple_GET_ITEM(closure, i);
        PyObject* value = PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
        PyTuple_SET_ITEM(values.get(), i, Py_NewRef(value != nullptr ? value : Py_None));
    }
    return values;
}

// A dict's items as a tuple of (key, value) pairs.
inline Ref items_of(PyObject* dict) {
    Ref list = Ref::steal(PyDict_Items(dict));
    return list ? Ref::steal(PyList_AsTuple(list.get())) : Ref();
}

// Whether the dict `now` holds exactly the items `then` (a tuple of pairs;
// identity of the values).  A key's __eq__ may run code: `now` is held.
inline bool same_items(PyObject* now, PyObject* then) {
    if (now == nullptr || !PyDict_Check(now) || PyDict_GET_SIZE(now) != PyTuple_GET_SIZE(then)) {
        return false;
    }
    Ref held = Ref::borrow(now);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(then); ++i) {
        PyObject* item = PyTuple_GET_ITEM(then, i);
        Ref found;
        if (dict_get(now, PyTuple_GET_ITEM(item, 0), found) <= 0 || found.get() != PyTuple_GET_ITEM(item, 1)) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// The walk over everything the steps reach.  Only memory errors fail;
// anything that is not the standard library's own leaves the world
// non-standard.
class Capture {
  public:
    explicit Capture(State& s) : s_(s) {}

    bool start() {
        names_ = Ref::steal(PySet_New(nullptr));
        seen_ = Ref::steal(PySet_New(nullptr));
        Ref sysconfig = import_module("sysconfig");
        Ref stdlib = sysconfig ? Ref::steal(PyObject_CallMethod(sysconfig.get(), "get_path", "s", "stdlib")) : Ref();
        if (!names_ || !seen_ || !stdlib) {
            return false;
        }
        const char* dir = PyUnicode_Check(stdlib.get()) ? PyUnicode_AsUTF8(stdlib.get()) : nullptr;
        if (dir == nullptr) {
            return false;
        }
        stdlib_ = std::string(dir) + "/";
        modules_ = Ref::borrow(PyImport_GetModuleDict());
        builtins_key_ = Ref::steal(PyUnicode_InternFromString("__builtins__"));
        warnings_ = import_module("warnings");
        sys_ = import_module("sys");
        rows_ = Ref::steal(PyList_New(0));
        return modules_ && builtins_key_ && warnings_ && sys_ && rows_;
    }

    // dict[key] must stay as it is now; the value (empty when unbound, or on
    // error with an exception set).
    Ref pin(PyObject* dict, PyObject* key) {
        Ref value;
        if (dict_get(dict, key, value) < 0) {
            return {};
        }
        Ref row = Ref::steal(PyTuple_Pack(3, dict, key, value ? value.get() : s_.absent));
        if (!row || PyList_Append(s_.pins, row.get()) < 0) {
            return {};
        }
        return value;
    }

    // A name some step or reached code reads as an attribute.
    bool read_name(PyObject* text) {
        if (!PyUnicode_CheckExact(text)) {
            return true;
        }
        const int known = PySet_Contains(names_.get(), text);
        if (known != 0) {
            return known > 0;
        }
        return PySet_Add(names_.get(), text) == 0 && push(order_, Ref::borrow(text));
    }

    // Something a pinned name is bound to: followed to what it reaches.
    bool follow(PyObject* v, bool class_attribute = false) {
        Ref id = Ref::steal(PyLong_FromVoidPtr(v));
        if (!id) {
            return false;
        }
        const int known = PySet_Contains(seen_.get(), id.get());
        if (known != 0) {
            return known > 0;
        }
        if (PySet_Add(seen_.get(), id.get()) < 0 || !push(kept_, Ref::borrow(v))) {
            return false;
        }
        if (PyModule_Check(v)) {
            // The warnings machinery is reached only on the steps' rare
            // paths (an unclosed stream, a deprecated call), which the native
            // engine never takes, and its configuration is rebound by every
            // catch_warnings block (a test runner opens one around each
            // test): it is not part of the world, and not followed.
            if (v == warnings_.get()) {
                return true;
            }
            if (!PyModule_CheckExact(v)) {
                s_.standard = false;
                return true;
            }
            return container(PyModule_GetDict(v), nullptr, v);
        }
        if (PyFunction_Check(v)) {
            return function(v);
        }
        if (PyMethod_Check(v)) {
            return follow(PyMethod_GET_FUNCTION(v)) && follow(PyMethod_GET_SELF(v));
        }
        if (PyType_Check(v)) {
            return !mutable_type(v) || container(nullptr, v, v);
        }
        if (PyObject_TypeCheck(v, &PyClassMethod_Type) || PyObject_TypeCheck(v, &PyStaticMethod_Type)) {
            return attribute(v, "__func__");
        }
        if (PyObject_TypeCheck(v, &PyProperty_Type)) {
            return attribute(v, "fget") && attribute(v, "fset") && attribute(v, "fdel");
        }
        if (class_attribute && PyDict_CheckExact(v)) {
            return table(v);
        }
        return true;
    }

    // A function that must keep its code, defaults and closure; its closure
    // values are what it holds (not followed).
    bool keep(PyObject* f, Ref& closure) {
        // Owned at once: the copies below allocate, and a finaliser run by a
        // collection could rebind the function's attributes meanwhile.
        Ref code = Ref::borrow(PyFunction_GetCode(f));
        PyObject* given = PyFunction_GetDefaults(f);
        Ref defaults = Ref::borrow(given != nullptr ? given : Py_None);
        given = PyFunction_GetKwDefaults(f);
        Ref kwdefaults = Ref::borrow(given != nullptr ? given : Py_None);
        Ref kwcopy = PyDict_Check(kwdefaults.get()) ? items_of(kwdefaults.get()) : Ref::borrow(Py_None);
        closure = closure_values(f);
        if (!kwcopy || !closure) {
            return false;
        }
        Ref row = Ref::steal(PyTuple_Pack(6, f, code.get(), defaults.get(), kwdefaults.get(), kwcopy.get(), closure.get()));
        return row && PyList_Append(s_.functions, row.get()) == 0;
    }

    // Walks until nothing new is reached.
    bool run() {
        bool more = true;
        while (more) {
            more = false;
            while (!code_.empty()) {
                Pending next = std::move(code_.back());
                code_.pop_back();
                if (!code_names(next)) {
                    return false;
                }
                more = true;
            }
            // By index: a lookup can add containers and names.
            for (std::size_t i = 0; i < containers_.size(); ++i) {
                while (containers_[i].done < order_.size()) {
                    Ref key = Ref::borrow(order_[containers_[i].done++].get());
                    Ref type = Ref::borrow(containers_[i].type.get());
                    Ref dict = Ref::borrow(containers_[i].dict.get());
                    Ref owner = Ref::borrow(containers_[i].owner.get());
                    if (!(type ? class_lookup(type.get(), key.get())
                               : module_lookup(dict.get(), owner.get(), key.get()))) {
                        return false;
                    }
                    more = true;
                }
            }
            while (modules_done_ < order_.size()) {
                Ref key = Ref::borrow(order_[modules_done_++].get());
                Ref module = pin_present(modules_.get(), key.get());
                if (PyErr_Occurred() || (module && PyModule_Check(module.get()) && !follow(module.get()))) {
                    return false;
                }
                more = true;
            }
        }
        return true;
    }

  private:
    struct Pending {
        Ref code;
        Ref globals;
        Ref builtins;
    };
    struct Container {
        Ref dict;  // a module's namespace
        Ref type;  // or a class, looked up through its MRO
        Ref owner;  // the module, or the class
        std::size_t done;
    };

    template <typename T>
    static bool push(std::vector<T>& v, T item) {
        try {
            v.push_back(std::move(item));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        return true;
    }

    bool attribute(PyObject* v, const char* name) {
        Ref inner = Ref::steal(PyObject_GetAttrString(v, name));
        if (!inner) {
            PyErr_Clear();
            return true;
        }
        return inner.get() == Py_None || follow(inner.get());
    }

    bool container(PyObject* dict, PyObject* type, PyObject* owner) {
        return push(containers_, Container{Ref::borrow(dict), Ref::borrow(type), Ref::borrow(owner), 0});
    }

    // A binding whose value its owner's source may show: a function, or a
    // value of a literal's type.
    bool sourced(PyObject* owner, PyObject* key, PyObject* value) {
        PyTypeObject* type = Py_TYPE(value);
        const bool shown = PyFunction_Check(value) || PyObject_TypeCheck(value, &PyClassMethod_Type) ||
                           PyObject_TypeCheck(value, &PyStaticMethod_Type) || value == Py_None ||
                           type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
                           type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyTuple_Type ||
                           type == &PyFrozenSet_Type;
        if (!shown) {
            return true;
        }
        Ref row = Ref::steal(PyTuple_Pack(3, owner, key, value));
        return row && PyList_Append(rows_.get(), row.get()) == 0;
    }

    // A dispatch table held as a class attribute (a dict whose values are
    // all str, the names of methods looked up by getattr): its items must
    // stay, and its values are names read.  Other dicts there are data or
    // caches (an enum's map of values), not followed.
    bool table(PyObject* dict) {
        Py_ssize_t at = 0;
        PyObject* k;
        PyObject* v;
        while (PyDict_Next(dict, &at, &k, &v)) {
            if (!PyUnicode_CheckExact(v)) {
                return true;
            }
        }
        Ref items = items_of(dict);
        Ref row = items ? Ref::steal(PyTuple_Pack(2, dict, items.get())) : Ref();
        if (!row || PyList_Append(s_.tables, row.get()) < 0) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
            if (!read_name(PyTuple_GET_ITEM(PyTuple_GET_ITEM(items.get(), i), 1))) {
                return false;
            }
        }
        return true;
    }

  public:
    PyObject* rows() const { return rows_.get(); }

    bool in_stdlib(PyObject* file) const {
        const char* text = file != nullptr && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : nullptr;
        if (text == nullptr) {
            PyErr_Clear();
            return false;
        }
        return std::strncmp(text, stdlib_.c_str(), stdlib_.size()) == 0 || std::strncmp(text, "<frozen ", 8) == 0;
    }

  private:
    // Whether a function's code was compiled from the standard library, or
    // made from text by the standard library at run time (the methods
    // collections.namedtuple and dataclasses make, in a namespace of their
    // own or of a module of the standard library).
    bool standard_function(PyObject* f) const {
        Ref file = Ref::steal(PyObject_GetAttrString(PyFunction_GetCode(f), "co_filename"));
        if (in_stdlib(file.get())) {
            return true;
        }
        if (!file || !PyUnicode_Check(file.get()) || PyUnicode_CompareWithASCIIString(file.get(), "<string>") != 0) {
            PyErr_Clear();
            return false;
        }
        PyObject* globals = PyFunction_GetGlobals(f);
        PyObject* name = PyDict_GetItemString(globals, "__name__");  // str keys: no code runs
        if (name != nullptr && PyUnicode_Check(name)) {
            Ref prefix = Ref::steal(PyUnicode_FromString("namedtuple_"));
            if (prefix && PyUnicode_Tailmatch(name, prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
                return true;
            }
        }
        PyErr_Clear();
        return in_stdlib(PyDict_GetItemString(globals, "__file__"));
    }

    bool function(PyObject* f) {
        if (!standard_function(f)) {
            s_.standard = false;
            return true;
        }
        Ref closure;
        if (!keep(f, closure)) {
            return false;
        }
        for (Py_ssize_t i = 0; PyTuple_Check(closure.get()) && i < PyTuple_GET_SIZE(closure.get()); ++i) {
            if (!follow(PyTuple_GET_ITEM(closure.get(), i))) {
                return false;
            }
        }
        PyObject* globals = PyFunction_GetGlobals(f);
        PyObject* code = PyFunction_GetCode(f);
        Ref builtins;
        if (dict_get(globals, builtins_key_.get(), builtins) < 0) {
            return false;
        }
        if (builtins && PyModule_Check(builtins.get())) {
            builtins = Ref::borrow(PyModule_GetDict(builtins.get()));
        }
        if (!builtins || !PyDict_Check(builtins.get())) {
            s_.standard = false;
            return true;
        }
        return push(code_, Pending{Ref::borrow(code), Ref::borrow(globals), std::move(builtins)});
    }

    // The names one code object (and the code nested in it) reads: each as a
    // global (or, when unbound there, a builtin), and as an attribute.
    bool code_names(const Pending& p) {
        Ref names = Ref::steal(PyObject_GetAttrString(p.code.get(), "co_names"));
        Ref consts = names ? Ref::steal(PyObject_GetAttrString(p.code.get(), "co_consts")) : Ref();
        if (!consts || !PyTuple_Check(names.get()) || !PyTuple_Check(consts.get())) {
            return false;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
            PyObject* key = PyTuple_GET_ITEM(names.get(), i);
            if (!read_name(key)) {
                return false;
            }
            Ref found;
            const int in_globals = dict_get(p.globals.get(), key, found);
            if (in_globals < 0) {
                return false;
            }
            if (in_globals > 0) {
                if (!pin(p.globals.get(), key) || !follow(found.get())) {
                    return false;
                }
                continue;
            }
            Ref builtin;
            const int in_builtins = dict_get(p.builtins.get(), key, builtin);
            if (in_builtins < 0) {
                return false;
            }
            if (in_builtins > 0) {
                // Unbound in the module: it must stay so, or it would shadow the builtin.
                if ((!pin(p.globals.get(), key) && PyErr_Occurred()) || !pin(p.builtins.get(), key) ||
                    !follow(builtin.get())) {
                    return false;
                }
            }
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(consts.get(), i);
            if (PyCode_Check(item) && !push(code_, Pending{Ref::borrow(item), Ref::borrow(p.globals.get()),
                                                          Ref::borrow(p.builtins.get())})) {
                return false;
            }
        }
        return true;
    }

    Ref pin_present(PyObject* dict, PyObject* key) {
        Ref found;
        if (dict_get(dict, key, found) <= 0) {
            return {};
        }
        return pin(dict, key);
    }

    bool module_lookup(PyObject* dict, PyObject* module, PyObject* key) {
        // The standard streams are reached only by what the steps print
        // (the reader's listing and debug messages, warnings), which the
        // native engine never does, and a caller's redirect_stdout rebinds
        // them: they are not part of the world.
        if (module == sys_.get() && PyUnicode_Check(key) &&
            (PyUnicode_CompareWithASCIIString(key, "stdout") == 0 ||
             PyUnicode_CompareWithASCIIString(key, "stderr") == 0 ||
             PyUnicode_CompareWithASCIIString(key, "stdin") == 0)) {
            return true;
        }
        Ref found = pin_present(dict, key);
        return !PyErr_Occurred() && (!found || (sourced(module, key, found.get()) && follow(found.get())));
    }

    // An attribute of a class, found as attribute lookup finds it: the first
    // class of the MRO whose dict holds it; it must stay unbound in the
    // classes before that one.
    bool class_lookup(PyObject* type, PyObject* key) {
        PyObject* mro = reinterpret_cast<PyTypeObject*>(type)->tp_mro;
        if (mro == nullptr || !PyTuple_Check(mro)) {
            return true;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro, i);
            Ref dict = type_dict(base);
            Ref found;
            const int has = dict ? dict_get(dict.get(), key, found) : 0;
            if (has < 0) {
                return false;
            }
            if (has == 0) {
                continue;
            }
            for (Py_ssize_t j = 0; j < i; ++j) {
                PyObject* before = PyTuple_GET_ITEM(mro, j);
                Ref earlier = mutable_type(before) ? type_dict(before) : Ref();
                if (earlier && !pin(earlier.get(), key) && PyErr_Occurred()) {
                    return false;
                }
            }
            if (mutable_type(base) && !pin(dict.get(), key)) {
                return false;
            }
            return sourced(base, key, found.get()) && follow(found.get(), true);
        }
        return true;
    }

    State& s_;
    std::string stdlib_;
    Ref names_;
    Ref seen_;
    Ref modules_;
    Ref builtins_key_;
    Ref warnings_;  // the interpreter's warnings module
    Ref sys_;       // and its sys module
    Ref rows_;      // (owner, name, value) of the bindings whose owner's source may show them
    std::vector<Ref> order_;  // the names, in the order they were met
    std::vector<Ref> kept_;   // everything in `seen_`, alive
    std::vector<Pending> code_;
    std::vector<Container> containers_;
    std::size_t modules_done_ = 0;
};

// --- facts of the standard library that identity cannot show ---------------

// An item of a dict, owned (a lookup by a C string allocates its key).
inline Ref item_of(PyObject* dict, const char* key) {
    return Ref::borrow(dict != nullptr ? PyDict_GetItemString(dict, key) : nullptr);
}

inline bool text_is(PyObject* value, const char* text) {
    return value != nullptr && PyUnicode_CheckExact(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

// A Python function of that name whose module is one of `homes`.
inline bool function_of(PyObject* f, const char* name, std::initializer_list<const char*> homes) {
    if (f == nullptr || !PyFunction_Check(f)) {
        return false;
    }
    Ref own = Ref::steal(PyObject_GetAttrString(f, "__name__"));
    PyErr_Clear();
    Ref module = Ref::borrow(PyFunction_GetModule(f));
    if (!text_is(own.get(), name)) {
        return false;
    }
    for (const char* home : homes) {
        if (text_is(module.get(), home)) {
            return true;
        }
    }
    return false;
}

// Whether every function in `dict` (a module's or class's) was compiled
// from `file`.
inline bool defined_in(PyObject* dict, PyObject* file) {
    Ref values = Ref::steal(PyDict_Values(dict));
    if (!values) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
        Ref value = Ref::borrow(PyList_GET_ITEM(values.get(), i));
        if (PyObject_TypeCheck(value.get(), &PyClassMethod_Type) || PyObject_TypeCheck(value.get(), &PyStaticMethod_Type)) {
            value = Ref::steal(PyObject_GetAttrString(value.get(), "__func__"));
        }
        if (!value) {
            PyErr_Clear();
            return false;
        }
        if (!PyFunction_Check(value.get())) {
            continue;
        }
        Ref name = Ref::steal(PyObject_GetAttrString(PyFunction_GetCode(value.get()), "co_filename"));
        const int same = name && PyUnicode_CheckExact(name.get()) ? PyObject_RichCompareBool(name.get(), file, Py_EQ) : 0;
        PyErr_Clear();
        if (same != 1) {
            return false;
        }
    }
    return true;
}

// What the native engine takes for granted of the standard library, as the
// namespace `ns` holds it at execution; identity keeps it true until a
// binding changes.  The tar reader's functions and its classes' are all its
// own, it decodes names as UTF-8, its member class is TarInfo and its gzip
// mode is gzopen over taropen; os.path is posixpath with its own functions,
// os.makedirs is os's; unicodedata.normalize is the unicodedata module's.
inline bool native_facts(PyObject* ns) {
    Ref tarfile = item_of(ns, "tarfile");
    if (!module_named(tarfile.get(), "tarfile")) {
        return false;
    }
    PyObject* dict = PyModule_GetDict(tarfile.get());  // lives as long as the module held
    Ref file = item_of(dict, "__file__");
    Ref info = item_of(dict, "TarInfo");
    Ref archive = item_of(dict, "TarFile");
    if (!file || !PyUnicode_CheckExact(file.get()) || !info || !archive || !PyType_CheckExact(info.get()) ||
        !PyType_CheckExact(archive.get()) || !defined_in(dict, file.get())) {
        return false;
    }
    Ref archive_dict = type_dict(archive.get());
    Ref info_dict = type_dict(info.get());
    Ref methods = item_of(archive_dict.get(), "OPEN_METH");
    if (!archive_dict || !info_dict || !methods || !PyDict_CheckExact(methods.get()) ||
        !text_is(item_of(methods.get(), "gz").get(), "gzopen") ||
        !text_is(item_of(methods.get(), "tar").get(), "taropen") ||
        !text_is(item_of(archive_dict.get(), "encoding").get(), "utf-8") ||
        item_of(archive_dict.get(), "tarinfo").get() != info.get() || !defined_in(archive_dict.get(), file.get()) ||
        !defined_in(info_dict.get(), file.get())) {
        return false;
    }
    Ref os = item_of(ns, "os");
    Ref path = module_named(os.get(), "os") ? item_of(PyModule_GetDict(os.get()), "path") : Ref();
    if (!module_named(path.get(), "posixpath")) {
        return false;
    }
    for (const char* name : {"realpath", "join", "dirname", "commonpath", "islink"}) {
        if (!function_of(item_of(PyModule_GetDict(path.get()), name).get(), name, {"posixpath", "genericpath"})) {
            return false;
        }
    }
    Ref unicodedata = item_of(ns, "unicodedata");
    Ref normalize =
        module_named(unicodedata.get(), "unicodedata") ? item_of(PyModule_GetDict(unicodedata.get()), "normalize") : Ref();
    return function_of(item_of(PyModule_GetDict(os.get()), "makedirs").get(), "makedirs", {"os"}) && normalize &&
           PyCFunction_Check(normalize.get()) && PyCFunction_GetSelf(normalize.get()) == unicodedata.get();
}

// At module execution, with the namespace filled.  `ns` is the module's
// namespace and `builtins` its functions' builtins; `roots` are the
// module-level names the steps read (followed), `opaque` the ones that must
// stay bound as they are but are not followed (the module's own functions);
// `attributes` (a list of str) and `more` are the names the steps read on
// the objects they get.  Only memory errors fail.
inline bool capture(State& s, PyObject* ns, PyObject* builtins, std::initializer_list<const char*> roots,
                    std::initializer_list<const char*> opaque, PyObject* attributes,
                    std::initializer_list<const char*> more, PyObject* agrees) {
    clear(s);
    s.pins = PyList_New(0);
    s.functions = PyList_New(0);
    s.tables = PyList_New(0);
    s.absent = PyList_New(0);  // a private object: no binding is ever it
    if (!s.pins || !s.functions || !s.tables || !s.absent) {
        return false;
    }
    s.standard = PyDict_Check(builtins);
    Capture walk(s);
    if (!walk.start()) {
        return false;
    }
    for (const char* root : opaque) {
        Ref key = Ref::steal(PyUnicode_InternFromString(root));
        Ref value = key ? walk.pin(ns, key.get()) : Ref();
        Ref closure;
        if (PyErr_Occurred() || (value && PyFunction_Check(value.get()) && !walk.keep(value.get(), closure))) {
            return false;
        }
    }
    for (const char* root : roots) {
        Ref key = Ref::steal(PyUnicode_InternFromString(root));
        if (!key) {
            return false;
        }
        // Bound in the namespace, or unbound there and a builtin.
        Ref value = walk.pin(ns, key.get());
        if (PyErr_Occurred()) {
            return false;
        }
        if (!value && s.standard) {
            value = walk.pin(builtins, key.get());
            if (PyErr_Occurred()) {
                return false;
            }
        }
        if (value && !walk.follow(value.get())) {
            return false;
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(attributes); ++i) {
        if (!walk.read_name(PyList_GET_ITEM(attributes, i))) {
            return false;
        }
    }
    for (const char* name : more) {
        Ref key = Ref::steal(PyUnicode_InternFromString(name));
        if (!key || !walk.read_name(key.get())) {
            return false;
        }
    }
    if (!walk.run()) {
        return false;
    }
    s.standard = s.standard && native_facts(ns);
    if (s.standard) {
        Ref agreed = Ref::steal(PyObject_CallOneArg(agrees, walk.rows()));
        if (!agreed && PyErr_ExceptionMatches(PyExc_MemoryError)) {
            return false;
        }
        PyErr_Clear();
        s.standard = agreed.get() == Py_True;
    }
    Ref reader = item_of(ns, "tarfile");
    if (module_named(reader.get(), "tarfile") &&
        walk.in_stdlib(item_of(PyModule_GetDict(reader.get()), "__file__").get())) {
        s.reader_open = item_of(PyModule_GetDict(reader.get()), "open").release();
        s.reader = s.reader_open != nullptr ? reader.release() : nullptr;
    }
    PyErr_Clear();
    for (PyObject** rows : {&s.pins, &s.functions, &s.tables}) {
        PyObject* frozen = PyList_AsTuple(*rows);
        if (frozen == nullptr) {
            return false;
        }
        Py_SETREF(*rows, frozen);
    }
    return true;
}

// Whether everything captured is as it was: the native engine may run.
// Never fails; nothing runs but identity tests and lookups of exact str keys.
inline bool standard(const State& s) {
    if (!s.standard || s.pins == nullptr || !PyTuple_Check(s.pins)) {
        return false;
    }
    // Held: a key's __eq__ could run code that executes the module again.
    Ref pins = Ref::borrow(s.pins);
    Ref functions = Ref::borrow(s.functions);
    Ref tables = Ref::borrow(s.tables);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pins.get()); ++i) {
        PyObject* row = PyTuple_GET_ITEM(pins.get(), i);
        PyObject* then = PyTuple_GET_ITEM(row, 2);
        Ref now;
        if (dict_get(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1), now) < 0) {
            PyErr_Clear();
            return false;
        }
        if ((now ? now.get() : s.absent) != then || (PyModule_Check(then) && !PyModule_CheckExact(then))) {
            return false;
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(functions.get()); ++i) {
        PyObject* row = PyTuple_GET_ITEM(functions.get(), i);
        PyObject* f = PyTuple_GET_ITEM(row, 0);
        PyObject* defaults = PyFunction_GetDefaults(f);
        PyObject* kwdefaults = PyFunction_GetKwDefaults(f);
        if (PyFunction_GetCode(f) != PyTuple_GET_ITEM(row, 1) ||
            (defaults ? defaults : Py_None) != PyTuple_GET_ITEM(row, 2) ||
            (kwdefaults ? kwdefaults : Py_None) != PyTuple_GET_ITEM(row, 3)) {
            return false;
        }
        PyObject* kwcopy = PyTuple_GET_ITEM(row, 4);
        if (kwcopy != Py_None && !same_items(kwdefaults, kwcopy)) {
            return false;
        }
        PyObject* closure = PyTuple_GET_ITEM(row, 5);
        PyObject* cells = PyFunction_GetClosure(f);
        if (closure != Py_None) {
            if (cells == nullptr || !PyTuple_Check(cells) || PyTuple_GET_SIZE(cells) != PyTuple_GET_SIZE(closure)) {
                return false;
            }
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(cells); ++j) {
                PyObject* cell = PyTuple_GET_ITEM(cells, j);
                PyObject* now = PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
                if ((now != nullptr ? now : Py_None) != PyTuple_GET_ITEM(closure, j)) {
                    return false;
                }
            }
        }
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tables.get()); ++i) {
        PyObject* row = PyTuple_GET_ITEM(tables.get(), i);
        if (!same_items(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1))) {
            return false;
        }
    }
    return true;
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
