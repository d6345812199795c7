"""The world's capture, which the safetar module compiles from this text at its execution (the build
puts the text into the module) and runs once: `capture` walks what the extraction's steps reach;
`agrees` compares what the walk found bound in a reached module or class with what the owner's
source binds there, where the source shows it plainly (a literal, names bound to literals, a def of
the name or of the name it aliases, with its literal defaults).  A patch made before the module was
imported (`TarInfo.isfile = TarInfo.issym`, `BLOCKSIZE = 1024`, a function's defaults) is so not
taken for the standard library.  The source is read with the interpreter's own parser, never run;
the walk only looks things up.  Never imported: the module runs this text in a namespace of its
own, with its functions' builtins.
"""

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
