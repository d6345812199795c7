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

inline int traverse(const State& s, visitproc visit, void* arg) {
    Py_VISIT(s.pins);
    Py_VISIT(s.functions);
    Py_VISIT(s.tables);
    Py_VISIT(s.modules);
    Py_VISIT(s.mros);
    Py_VISIT(s.dicts);
    Py_VISIT(s.absent);
    Py_VISIT(s.reader);
    Py_VISIT(s.reader_open);
    return 0;
}

// Whether a dict of the world may have changed since `remember`, found
// from what the interpreter keeps anyway, so that a call compares the whole
// world only then.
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
    for (Py_ssize_t i = 0; s.dicts != nullptr && i < PyTuple_GET_SIZE(s.dicts); ++i) {
        if (step(s.watcher, PyTuple_GET_ITEM(s.dicts, i)) < 0) {
            return false;
        }
    }
    return true;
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
    Py_CLEAR(s.pins);
    Py_CLEAR(s.functions);
    Py_CLEAR(s.tables);
    Py_CLEAR(s.modules);
    Py_CLEAR(s.mros);
    Py_CLEAR(s.dicts);
    Py_CLEAR(s.absent);
    Py_CLEAR(s.reader);
    Py_CLEAR(s.reader_open);
}

// The capture, Python compiled at execution: `capture` walks what the steps
// reach; `agrees` compares what the walk found bound in a reached module or
// class with what the owner's source binds there where the source shows it
// plainly (a literal, names bound to literals, a def of the name or of the
// name it aliases, with its literal defaults).  A patch made before the
// module was imported (`TarInfo.isfile = TarInfo.issym`, `BLOCKSIZE = 1024`,
// a function's defaults) is so not taken for the standard library.  The
// source is read with the interpreter's own parser, never run; the walk only
// looks things up.
constexpr const char kWorldSource[] = R"PY(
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


def capture(ns, builtins, roots, opaque, names, more, modules, absent):
    """Everything the steps reach from the namespace ns, as it is now: (standard, pins, functions,
    tables, the modules pinned, the dicts (or classes) looked into, reader, reader's open).  A pin is (dict or class, key, value), the value absent for a
    name that must stay unbound; a function row is (function, code, defaults, kwdefaults, their
    items, closure values); a table row is (dict, items).  roots are the names of ns the steps read
    (followed), opaque those that must stay as they are (not followed), names and more those the
    steps read on what they get; modules is sys.modules.  Nothing is run but lookups; what is not the standard library's own leaves
    the world non-standard."""
    import sys
    import sysconfig
    import types
    import warnings

    stdlib = sysconfig.get_path("stdlib") + "/"
    function, module = types.FunctionType, types.ModuleType
    get = dict.get
    module_dict = module.__dict__["__dict__"].__get__
    class_dict = type.__dict__["__dict__"].__get__  # a mapping proxy of the class's own dict
    flags, mro_of = type.__dict__["__flags__"].__get__, type.__dict__["__mro__"].__get__
    plain = (bool, int, float, str, bytes, tuple, frozenset, type(None))
    pins, functions, tables, rows = [], [], [], []  # rows: (owner, name, value) for agrees
    mros = {}  # id -> (class, its MRO): a class looked into, whose MRO no dict shows
    read, order, seen = set(), [], {}  # names read as attributes (in the order met); id -> object
    pending, containers = [], []  # (code, globals, builtins); [module or class, names looked up]
    standard = issubclass(type(builtins), dict)

    def is_class(value):
        return issubclass(type(value), type)

    def mutable(cls):
        # A heap type without the immutable flag: its attributes can be rebound.
        return flags(cls) & (1 << 9) and not flags(cls) & (1 << 8)

    def pin(where, key):
        value = class_dict(where).get(key, absent) if is_class(where) else get(where, key, absent)
        pins.append((where, key, value))
        return value

    def read_name(text):
        if type(text) is str and text not in read:
            read.add(text)
            order.append(text)

    def in_stdlib(file):
        return issubclass(type(file), str) and (str.startswith(file, stdlib) or str.startswith(file, "<frozen "))

    def standard_function(f):
        # Compiled from the standard library, or made from text by it at run time (the methods
        # namedtuple and dataclasses make, in a namespace of their own or of a standard module).
        file = f.__code__.co_filename
        if in_stdlib(file):
            return True
        if type(file) is not str or file != "<string>":
            return False
        name = get(f.__globals__, "__name__")
        return issubclass(type(name), str) and str.startswith(name, "namedtuple_") or \
            in_stdlib(get(f.__globals__, "__file__"))

    def cell_value(cell):
        try:
            return cell.cell_contents
        except ValueError:  # an empty cell
            return None

    def keep(f):
        # The function must keep its code, defaults and closure; its closure's values are returned.
        code, defaults, kwdefaults, cells = f.__code__, f.__defaults__, f.__kwdefaults__, f.__closure__
        closure = None if cells is None else tuple(map(cell_value, cells))
        items = tuple(dict.items(kwdefaults)) if issubclass(type(kwdefaults), dict) else None
        functions.append((f, code, defaults, kwdefaults, items, closure))
        return closure or ()

    def attribute(value, name):
        try:
            inner = getattr(value, name)
        except Exception:
            return
        if inner is not None:
            follow(inner)

    def follow(value, class_attribute=False):
        # Something a pinned name is bound to, followed to what it reaches.
        nonlocal standard
        if id(value) in seen:
            return
        seen[id(value)] = value
        kind = type(value)
        if issubclass(kind, module):
            # The warnings machinery is reached only on the steps' rare paths (an unclosed stream,
            # a deprecated call), which the native engine never takes, and its configuration is
            # rebound by every catch_warnings block (a test runner opens one around each test):
            # it is not part of the world, and not followed.
            if value is not warnings:
                if kind is module:
                    containers.append([value, 0])
                else:
                    standard = False
        elif kind is function:
            if not standard_function(value):
                standard = False
                return
            for inner in keep(value):
                follow(inner)
            found = get(value.__globals__, "__builtins__")
            if issubclass(type(found), module):
                found = module_dict(found)
            if not issubclass(type(found), dict):
                standard = False
                return
            pending.append((value.__code__, value.__globals__, found))
        elif kind is types.MethodType:
            follow(value.__func__)
            follow(value.__self__)
        elif issubclass(kind, type):
            if mutable(value):
                containers.append([value, 0])
        elif issubclass(kind, (classmethod, staticmethod)):
            attribute(value, "__func__")
        elif issubclass(kind, property):
            for name in ("fget", "fset", "fdel"):
                attribute(value, name)
        elif class_attribute and kind is dict:
            # A dispatch table (a dict whose values are all str, the names of methods looked up by
            # getattr): its items must stay, and its values are names read.  Other dicts there
            # are data or caches (an enum's map of values), not followed.
            items = tuple(dict.items(value))
            if all(type(name) is str for _, name in items):
                tables.append((value, items))
                for _, name in items:
                    read_name(name)

    def sourced(owner, key, value):
        # A binding whose value its owner's source may show: a function, or a literal's type.
        kind = type(value)
        if kind is function or issubclass(kind, (classmethod, staticmethod)) or kind in plain:
            rows.append((owner, key, value))

    def code_names(code, globals, builtins):
        # The names one code object (and the code nested in it) reads: each as a global (or, when
        # unbound there, a builtin, which it must stay, or the global would shadow it), and as an
        # attribute.
        for key in code.co_names:
            read_name(key)
            value = get(globals, key, absent)
            if value is not absent:
                pins.append((globals, key, value))
                follow(value)
            elif get(builtins, key, absent) is not absent:
                pins.append((globals, key, absent))
                follow(pin(builtins, key))
        for inner in code.co_consts:
            if type(inner) is type(code):
                pending.append((inner, globals, builtins))

    def module_lookup(owner, key):
        # The standard streams are reached only by what the steps print (the reader's listing and
        # debug messages, warnings), which the native engine never does, and a caller's
        # redirect_stdout rebinds them: they are not part of the world.
        if owner is sys and key in ("stdout", "stderr", "stdin"):
            return
        where = module_dict(owner)
        if key in where:
            value = pin(where, key)
            sourced(owner, key, value)
            follow(value)

    def class_lookup(cls, key):
        # As attribute lookup finds it: the first class of the MRO whose dict holds it; it must
        # stay unbound in the classes before that one.
        mro = mro_of(cls)
        mros[id(cls)] = cls, mro
        for at, base in enumerate(mro if type(mro) is tuple else ()):
            if key not in class_dict(base):
                continue
            for before in mro[:at]:
                if mutable(before):
                    pins.append((before, key, absent))
            value = pin(base, key) if mutable(base) else class_dict(base)[key]
            sourced(base, key, value)
            follow(value, True)
            return

    def named(value, name):
        # A module of that name, of the module type itself (a subclass could answer attribute
        # reads its namespace does not hold).
        return type(value) is module and text(get(module_dict(value), "__name__"), name)

    def text(value, expected):
        return type(value) is str and value == expected

    def facts():
        # What the native engine takes for granted of the standard library, as ns holds it now;
        # identity keeps it true until a binding changes.  The tar reader's functions and its
        # classes' are all its own, it decodes names as UTF-8, its member class is TarInfo and its
        # gzip mode is gzopen over taropen; os.path is posixpath with its own functions,
        # os.makedirs is os's; unicodedata.normalize is the unicodedata module's.

        def own(f, name, homes):
            return type(f) is function and text(f.__name__, name) and type(f.__module__) is str and f.__module__ in homes

        def defined_in(where, file):
            # Every function in where (a module's or class's namespace) was compiled from file.
            for value in list(where.values()):
                if issubclass(type(value), (classmethod, staticmethod)):
                    try:
                        value = value.__func__
                    except Exception:
                        return False
                if type(value) is function and not text(value.__code__.co_filename, file):
                    return False
            return True

        tarfile, os, unicodedata = get(ns, "tarfile"), get(ns, "os"), get(ns, "unicodedata")
        if not named(tarfile, "tarfile"):
            return False
        where = module_dict(tarfile)
        file, info, archive = where.get("__file__"), where.get("TarInfo"), where.get("TarFile")
        if type(file) is not str or type(info) is not type or type(archive) is not type or not defined_in(where, file):
            return False
        methods = class_dict(archive).get("OPEN_METH")
        if type(methods) is not dict or not text(methods.get("gz"), "gzopen") or not text(methods.get("tar"), "taropen") \
                or not text(class_dict(archive).get("encoding"), "utf-8") or class_dict(archive).get("tarinfo") is not info \
                or not defined_in(class_dict(archive), file) or not defined_in(class_dict(info), file):
            return False
        path = module_dict(os).get("path") if named(os, "os") else None
        if not named(path, "posixpath") or not all(
                own(module_dict(path).get(name), name, ("posixpath", "genericpath"))
                for name in ("realpath", "join", "dirname", "commonpath", "islink")):
            return False
        normalize = module_dict(unicodedata).get("normalize") if named(unicodedata, "unicodedata") else None
        return own(module_dict(os).get("makedirs"), "makedirs", ("os",)) and \
            issubclass(type(normalize), type(len)) and normalize.__self__ is unicodedata

    for root in opaque:
        value = pin(ns, root)
        if type(value) is function:
            keep(value)
    for root in roots:
        # Bound in the namespace, or unbound there and a builtin.
        value = pin(ns, root)
        if value is absent and standard:
            value = pin(builtins, root)
        if value is not absent:
            follow(value)
    for name in (*names, *more):
        read_name(name)
    # Until nothing new is reached; a lookup can add containers (seen by the loop) and names.
    more, imported = True, 0
    while more:
        more = False
        while pending:
            code_names(*pending.pop())
            more = True
        for entry in containers:
            while entry[1] < len(order):
                entry[1] += 1
                (class_lookup if is_class(entry[0]) else module_lookup)(entry[0], order[entry[1] - 1])
                more = True
        while imported < len(order):
            # A module imported by name.
            imported += 1
            found = get(modules, order[imported - 1], absent)
            if found is not absent:
                pins.append((modules, order[imported - 1], found))
                if issubclass(type(found), module):
                    follow(found)
            more = True
    if standard and facts():
        try:
            standard = agrees(rows) is True
        except MemoryError:
            raise
        except Exception:
            standard = False
    else:
        standard = False
    reached = tuple({id(value): value for _, _, value in pins if issubclass(type(value), module)}.values())
    dicts = [where for where, _, _ in pins] + [row[3] for row in functions if issubclass(type(row[3]), dict)]
    dicts = tuple({id(where): where for where in dicts + [table for table, _ in tables]}.values())
    found = standard, tuple(pins), tuple(functions), tuple(tables), reached, dicts
    reader = get(ns, "tarfile")
    if named(reader, "tarfile") and in_stdlib(get(module_dict(reader), "__file__")) and \
            "open" in module_dict(reader):
        return (*found, reader, module_dict(reader)["open"], tuple(mros.values()))
    return (*found, None, None, tuple(mros.values()))
)PY";

inline Ref type_dict(PyObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
#else
    return Ref::borrow(reinterpret_cast<PyTypeObject*>(type)->tp_dict);
#endif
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

// The dict a pin is made on: a class stands for its own.
inline Ref dict_of(PyObject* owner) { return PyType_Check(owner) ? type_dict(owner) : Ref::borrow(owner); }

// A tuple of the texts, interned.
inline Ref texts(std::initializer_list<const char*> items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t at = 0;
    for (const char* item : items) {
        PyObject* text = tuple ? PyUnicode_InternFromString(item) : nullptr;
        if (text == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(tuple.get(), at++, text);
    }
    return tuple;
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
    PyObject* rows = PyTuple_GET_ITEM(found.get(), 1);
    PyObject* owners = PyTuple_GET_ITEM(found.get(), 5);
    s.pins = PyTuple_New(PyTuple_GET_SIZE(rows));
    s.dicts = PyTuple_New(PyTuple_GET_SIZE(owners));
    for (Py_ssize_t i = 0; s.pins != nullptr && s.dicts != nullptr && i < PyTuple_GET_SIZE(rows); ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows, i);
        Ref dict = dict_of(PyTuple_GET_ITEM(row, 0));
        PyObject* pin = dict ? PyTuple_Pack(3, dict.get(), PyTuple_GET_ITEM(row, 1), PyTuple_GET_ITEM(row, 2)) : nullptr;
        if (pin == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(s.pins, i, pin);
    }
    for (Py_ssize_t i = 0; s.pins != nullptr && s.dicts != nullptr && i < PyTuple_GET_SIZE(owners); ++i) {
        PyObject* dict = dict_of(PyTuple_GET_ITEM(owners, i)).release();
        if (dict == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(s.dicts, i, dict);
    }
    if (s.pins == nullptr || s.dicts == nullptr) {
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
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mros.get()); ++i) {
        // The same classes in the same order (assigning the old bases back
        // makes a new tuple of them).
        PyObject* row = PyTuple_GET_ITEM(mros.get(), i);
        PyObject* now = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(row, 0))->tp_mro;
        PyObject* then = PyTuple_GET_ITEM(row, 1);
        if (now != then) {
            if (now == nullptr || !PyTuple_Check(now) || PyTuple_GET_SIZE(now) != PyTuple_GET_SIZE(then)) {
                return false;
            }
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(then); ++j) {
                if (PyTuple_GET_ITEM(now, j) != PyTuple_GET_ITEM(then, j)) {
                    return false;
                }
            }
        }
    }
    for (Py_ssize_t i = 0; i < (whole ? 0 : PyTuple_GET_SIZE(modules.get())); ++i) {
        if (!PyModule_CheckExact(PyTuple_GET_ITEM(modules.get(), i))) {
            return false;
        }
    }
    for (Py_ssize_t i = 0; i < (whole ? PyTuple_GET_SIZE(pins.get()) : 0); ++i) {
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
        PyObject* defaults = PyFunction_GET_DEFAULTS(f);
        PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(f);
        if (PyFunction_GET_CODE(f) != PyTuple_GET_ITEM(row, 1) ||
            (defaults ? defaults : Py_None) != PyTuple_GET_ITEM(row, 2) ||
            (kwdefaults ? kwdefaults : Py_None) != PyTuple_GET_ITEM(row, 3)) {
            return false;
        }
        PyObject* kwcopy = PyTuple_GET_ITEM(row, 4);
        if (whole && kwcopy != Py_None && !same_items(kwdefaults, kwcopy)) {
            return false;
        }
        PyObject* closure = PyTuple_GET_ITEM(row, 5);
        PyObject* cells = PyFunction_GET_CLOSURE(f);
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
    for (Py_ssize_t i = 0; i < (whole ? PyTuple_GET_SIZE(tables.get()) : 0); ++i) {
        PyObject* row = PyTuple_GET_ITEM(tables.get(), i);
        if (!same_items(PyTuple_GET_ITEM(row, 0), PyTuple_GET_ITEM(row, 1))) {
            return false;
        }
    }
    return true;
}

// Whether everything captured is as it was: the native engine may run.
// While no dict of the world has changed since the whole comparison last
// held, only what no dict shows is compared.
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
