// korvex_core.networking.remote_agent.curriculum: a remote teacher's
// compute_scenario_advancement() thresholds, carried as one gRPC
// trailing-metadata entry, and their checking.
//
// Nothing here raises for bad content: a rejected field becomes an issue
// text or a logged warning, and the receiving side keeps its default.  Every
// module-level name is looked up at each use, so rebinding a module
// attribute governs the next call.

#include "korvex_native.hpp"

#include <cstring>

namespace korvex {
namespace {

// Interned names and texts used at call time, and a few immutable objects,
// kept in the module state.
struct Names {
    // module globals
    PyObject* g_json;
    PyObject* g_logger;
    PyObject* g_metadata_key;
    PyObject* g_keys;
    PyObject* g_check;
    // attributes
    PyObject* get;
    PyObject* warning;
    PyObject* dumps;
    PyObject* loads;
    PyObject* decode;
    PyObject* errors;
    PyObject* get_logger;
    PyObject* dunder_name;
    // texts
    PyObject* rate_key;
    PyObject* window_key;
    PyObject* utf_8;
    PyObject* replace;
    PyObject* not_a_dict;
    PyObject* unknown_key;
    PyObject* unknown_keys;
    PyObject* comma;
    PyObject* expected;
    PyObject* and_;
    PyObject* empty;
    PyObject* bad_rate;
    PyObject* bad_window;
    PyObject* sanitize_format;
    PyObject* encode_format;
    PyObject* decode_format;
    PyObject* oversized_format;
    // objects
    PyObject* zero;
    PyObject* one;
    PyObject* errors_kwnames;  // ("errors",)
    PyObject* caught;          // (TypeError, ValueError)
    PyObject* caught_decoding;  // (TypeError, ValueError, RecursionError)
    PyObject* builtins;        // the __builtins__ of the module's functions
};

constexpr NameText<Names> kTexts[] = {
    {&Names::g_json, "json"},
    {&Names::g_logger, "logger"},
    {&Names::g_metadata_key, "CURRICULUM_METADATA_KEY"},
    {&Names::g_keys, "CURRICULUM_KEYS"},
    {&Names::g_check, "check_curriculum"},
    {&Names::get, "get"},
    {&Names::warning, "warning"},
    {&Names::dumps, "dumps"},
    {&Names::loads, "loads"},
    {&Names::decode, "decode"},
    {&Names::errors, "errors"},
    {&Names::get_logger, "get_logger"},
    {&Names::dunder_name, "__name__"},
    {&Names::rate_key, "scenario_success_rate"},
    {&Names::window_key, "scenario_success_window"},
    {&Names::utf_8, "utf-8"},
    {&Names::replace, "replace"},
    {&Names::not_a_dict, "should return a dict, got "},
    {&Names::unknown_key, "unknown key "},
    {&Names::unknown_keys, "unknown keys "},
    {&Names::comma, ", "},
    {&Names::expected, ", expected "},
    {&Names::and_, " and "},
    {&Names::empty, ""},
    {&Names::bad_rate, "scenario_success_rate should be a number with 0 < rate <= 1, got "},
    {&Names::bad_window, "scenario_success_window should be an int > 0, got "},
    {&Names::sanitize_format, "[RemoteAgent] Ignoring compute_scenario_advancement(): %s"},
    {&Names::encode_format, "[RemoteAgent] Ignoring non-JSON compute_scenario_advancement()=%r: %s"},
    {&Names::decode_format, "[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s"},
    {&Names::oversized_format, "[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d"},
};

constexpr PyObject* Names::*kObjects[] = {&Names::zero, &Names::one, &Names::errors_kwnames, &Names::caught,
                                           &Names::caught_decoding, &Names::builtins};

const Names& names_of(PyObject* module) { return *state_of<Names>(module); }

bool init_names(Names& names) {
    if (!intern_texts(names, kTexts)) {
        return false;
    }
    names.zero = PyLong_FromLong(0);
    names.one = PyLong_FromLong(1);
    names.errors_kwnames = PyTuple_Pack(1, names.errors);
    names.caught = PyTuple_Pack(2, PyExc_TypeError, PyExc_ValueError);
    names.caught_decoding = PyTuple_Pack(3, PyExc_TypeError, PyExc_ValueError, PyExc_RecursionError);
    return names.zero != nullptr && names.one != nullptr && names.errors_kwnames != nullptr &&
           names.caught != nullptr && names.caught_decoding != nullptr;
}

int curriculum_traverse(PyObject* module, visitproc visit, void* arg) {
    Names* names = state_of<Names>(module);
    return names != nullptr ? visit_names(*names, kTexts, kObjects, visit, arg) : 0;
}

int curriculum_clear(PyObject* module) {
    Names* names = state_of<Names>(module);
    if (names != nullptr) {
        clear_names(*names, kTexts, kObjects);
    }
    return 0;
}

void curriculum_free(void* module) { curriculum_clear(static_cast<PyObject*>(module)); }

// A module-level name, read from the namespace now.
Ref lookup(PyObject* module, PyObject* Names::*name) {
    const Names& names = names_of(module);
    return global(module, names.builtins, names.*name);
}

// ---------------------------------------------------------------------------
// Host operations

// Objects of these exact types cannot claim another class through
// `__class__`, so isinstance() of them is their type check alone.
bool has_plain_builtin_type(PyObject* obj) {
    return obj == Py_None || PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
           PyBool_Check(obj) || PyBytes_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj) ||
           PyDict_CheckExact(obj);
}

// isinstance(obj, type): 1, 0, or -1 with an exception set.  Other objects
// may answer through `__class__`, as they do for isinstance().
int is_instance(PyObject* obj, PyTypeObject* type) {
    if (PyObject_TypeCheck(obj, type)) {
        return 1;
    }
    if (has_plain_builtin_type(obj)) {
        return 0;
    }
    return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(type));
}

// bool(a OP b), with the host's rich comparison: 1, 0, or -1.
int compare(PyObject* a, PyObject* b, int op) {
    Ref result = Ref::steal(PyObject_RichCompare(a, b, op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// Tuples and lists whose iteration is the built-in one: their items are what
// unpacking would yield, and reading them runs no code of the object's.
bool has_builtin_items(PyObject* obj) {
    if (PyTuple_CheckExact(obj) || PyList_CheckExact(obj)) {
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    return (PyTuple_Check(obj) && PyType_GetSlot(type, Py_tp_iter) == PyType_GetSlot(&PyTuple_Type, Py_tp_iter)) ||
           (PyList_Check(obj) && PyType_GetSlot(type, Py_tp_iter) == PyType_GetSlot(&PyList_Type, Py_tp_iter));
}

// `first, second = obj`, with the host's unpacking rules and messages: the
// object is iterated, and a third item is asked for to detect too many.
// False with the exception set when it does not unpack.
bool unpack_pair(PyObject* obj, Ref& first, Ref& second) {
    if (has_builtin_items(obj) && Py_SIZE(obj) == 2) {
        PyObject* const* items = PyTuple_Check(obj) ? &PyTuple_GET_ITEM(obj, 0) : &PyList_GET_ITEM(obj, 0);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && PyType_GetSlot(Py_TYPE(obj), Py_tp_iter) == nullptr &&
            !PySequence_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    Ref* slots[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// logger.warning(format, args...) through the module's current `logger`.
bool warn(PyObject* module, PyObject* format, PyObject* first, PyObject* second = nullptr) {
    Ref logger = lookup(module, &Names::g_logger);
    if (!logger) {
        return false;
    }
    PyObject* args[] = {logger.get(), format, first, second};
    Ref result =
        Ref::steal(PyObject_VectorcallMethod(names_of(module).warning, args, second ? 4 : 3, nullptr));
    return static_cast<bool>(result);
}

// The `except <caught> as exc:` of the codec, `caught` a tuple of exception
// types.  Called with an exception set: when it is one of them, logs
// logger.warning(format, subject, exc) while exc is being handled (so
// whatever the logger raises is chained to it, as in a handler) and returns
// true.  Any other exception is raised again and false returned; false too,
// with the logger's exception set, when the warning fails.
bool warn_if_caught(PyObject* module, PyObject* caught, PyObject* format, PyObject* subject) {
    Handling handling;
    if (!handling.matches(caught)) {
        return handling.reraise();
    }
    return warn(module, format, subject, handling.error());
}

// ---------------------------------------------------------------------------
// check_curriculum and sanitize_curriculum

// raw.get(key), the method looked up by name.  An exact dict's `get` cannot
// be replaced, so its lookup is done directly.
Ref get_field(const Names& names, PyObject* raw, PyObject* key) {
    if (PyDict_CheckExact(raw)) {
        Ref found;
        const int result = dict_get(raw, key, found);
        if (result < 0) {
            return {};
        }
        return result ? std::move(found) : Ref::borrow(Py_None);
    }
    return Ref::steal(PyObject_CallMethodOneArg(raw, names.get, key));
}

bool is_tuple_of_exact_str(PyObject* obj) {
    if (!PyTuple_CheckExact(obj)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(obj, i))) {
            return false;
        }
    }
    return true;
}

// `key in keys`.  For an exact str against a tuple of exact str every
// comparison is the interpreter's own and runs no code, so it is made
// directly.
int contains(PyObject* keys, PyObject* key) {
    if (!PyUnicode_CheckExact(key) || !is_tuple_of_exact_str(keys)) {
        return PySequence_Contains(keys, key);
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
        PyObject* item = PyTuple_GET_ITEM(keys, i);
        if (item == key || PyUnicode_Compare(item, key) == 0) {
            return 1;
        }
    }
    return 0;
}

// The keys of `raw` not in CURRICULUM_KEYS, in iteration order, into a new
// list (left empty when there are none).  CURRICULUM_KEYS is read for each
// key, so an empty dict never reads it.  False on error.
bool unknown_keys(PyObject* module, PyObject* raw, Ref& unknown) {
    Ref iterator = Ref::steal(PyObject_GetIter(raw));
    if (!iterator) {
        return false;
    }
    while (Ref key = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref keys = lookup(module, &Names::g_keys);
        const int known = keys ? contains(keys.get(), key.get()) : -1;
        if (known < 0) {
            return false;
        }
        if (!known) {
            if (!unknown && !(unknown = Ref::steal(PyList_New(0)))) {
                return false;
            }
            if (PyList_Append(unknown.get(), key.get()) < 0) {
                return false;
            }
        }
    }
    return !PyErr_Occurred();
}

// "unknown key(s) <reprs>, expected <CURRICULUM_KEYS joined by ' and '>"
Ref unknown_keys_issue(PyObject* module, PyObject* unknown) {
    const Names& names = names_of(module);
    const Py_ssize_t count = PyList_GET_SIZE(unknown);
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) {
        return {};
    }
    auto add = [&](PyObject* piece) { return PyList_Append(pieces.get(), piece) == 0; };
    if (!add(count > 1 ? names.unknown_keys : names.unknown_key)) {
        return {};
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        // `unknown` is this call's own list: nothing else can shrink it.
        Ref key = Ref::borrow(PyList_GET_ITEM(unknown, i));
        Ref repr = Ref::steal(PyObject_Repr(key.get()));
        if (!repr || (i > 0 && !add(names.comma)) || !add(repr.get())) {
            return {};
        }
    }
    Ref keys = lookup(module, &Names::g_keys);
    if (!keys || !add(names.expected)) {
        return {};
    }
    Ref expected = Ref::steal(PyUnicode_Join(names.and_, keys.get()));
    if (!expected || !add(expected.get())) {
        return {};
    }
    return Ref::steal(PyUnicode_Join(names.empty, pieces.get()));
}

// prefix + repr(value), appended to `issues`.
bool add_issue(PyObject* issues, PyObject* prefix, PyObject* value) {
    Ref repr = Ref::steal(PyObject_Repr(value));
    if (!repr) {
        return false;
    }
    Ref issue = Ref::steal(PyUnicode_Concat(prefix, repr.get()));
    return issue && PyList_Append(issues, issue.get()) == 0;
}

// isinstance(rate, (int, float)) and not isinstance(rate, bool)
// and 0 < rate <= 1: 1, 0, or -1 with an exception set.
int rate_is_valid(const Names& names, PyObject* rate) {
    if (PyFloat_CheckExact(rate)) {
        const double value = PyFloat_AS_DOUBLE(rate);
        return value > 0.0 && value <= 1.0;
    }
    if (PyLong_CheckExact(rate)) {
        int overflow;
        const long value = PyLong_AsLongAndOverflow(rate, &overflow);
        return !overflow && value == 1;
    }
    if (has_plain_builtin_type(rate)) {
        return 0;
    }
    int number = is_instance(rate, &PyLong_Type);
    if (number == 0) {
        number = is_instance(rate, &PyFloat_Type);
    }
    if (number <= 0) {
        return number;
    }
    int boolean = is_instance(rate, &PyBool_Type);
    if (boolean != 0) {
        return boolean < 0 ? -1 : 0;
    }
    int above = compare(names.zero, rate, Py_LT);
    if (above <= 0) {
        return above;
    }
    return compare(rate, names.one, Py_LE);
}

// not isinstance(window, bool) and isinstance(window, int) and window > 0:
// 1, 0, or -1 with an exception set.
int window_is_valid(const Names& names, PyObject* window) {
    if (PyLong_CheckExact(window)) {
        int overflow;
        const long value = PyLong_AsLongAndOverflow(window, &overflow);
        return overflow > 0 || (!overflow && value > 0);
    }
    if (has_plain_builtin_type(window)) {
        return 0;
    }
    int boolean = is_instance(window, &PyBool_Type);
    if (boolean != 0) {
        return boolean < 0 ? -1 : 0;
    }
    int integer = is_instance(window, &PyLong_Type);
    if (integer <= 0) {
        return integer;
    }
    return compare(window, names.zero, Py_GT);
}

// The new tuple (first, second), taking both references; empty if either is.
Ref pair(Ref first, Ref second) {
    if (!first || !second) {
        return {};
    }
    Ref tuple = Ref::steal(PyTuple_New(2));
    if (tuple) {
        PyTuple_SET_ITEM(tuple.get(), 0, first.release());
        PyTuple_SET_ITEM(tuple.get(), 1, second.release());
    }
    return tuple;
}

// The verdict on `raw`, into two new containers: the valid thresholds and
// the issues.  False on error.
bool check_parts(PyObject* module, PyObject* raw, Ref& curriculum, Ref& issues) {
    const Names& names = names_of(module);
    curriculum = Ref::steal(PyDict_New());
    issues = Ref::steal(PyList_New(0));
    if (!curriculum || !issues) {
        return false;
    }
    if (raw == Py_None) {
        return true;
    }
    int is_dict = is_instance(raw, &PyDict_Type);
    if (is_dict <= 0) {
        return is_dict == 0 && add_issue(issues.get(), names.not_a_dict, raw);
    }
    Ref unknown;
    if (!unknown_keys(module, raw, unknown)) {
        return false;
    }
    if (unknown) {
        Ref issue = unknown_keys_issue(module, unknown.get());
        if (!issue || PyList_Append(issues.get(), issue.get()) < 0) {
            return false;
        }
    }
    Ref rate = get_field(names, raw, names.rate_key);
    if (!rate) {
        return false;
    }
    int valid = rate_is_valid(names, rate.get());
    if (valid < 0) {
        return false;
    }
    if (valid) {
        Ref number = Ref::steal(PyNumber_Float(rate.get()));
        if (!number || PyDict_SetItem(curriculum.get(), names.rate_key, number.get()) < 0) {
            return false;
        }
    } else if (rate.get() != Py_None && !add_issue(issues.get(), names.bad_rate, rate.get())) {
        return false;
    }
    Ref window = get_field(names, raw, names.window_key);
    if (!window) {
        return false;
    }
    valid = window_is_valid(names, window.get());
    if (valid < 0) {
        return false;
    }
    if (valid) {
        return PyDict_SetItem(curriculum.get(), names.window_key, window.get()) == 0;
    }
    return window.get() == Py_None || add_issue(issues.get(), names.bad_window, window.get());
}

PyObject* check_impl(PyObject* module, PyObject* const* args) {
    Ref curriculum;
    Ref issues;
    if (!check_parts(module, args[0], curriculum, issues)) {
        return nullptr;
    }
    return pair(std::move(curriculum), std::move(issues)).release();
}

PyObject* sanitize_impl(PyObject* module, PyObject* const* args) {
    const Names& names = names_of(module);
    Ref check = lookup(module, &Names::g_check);
    Ref verdict = check ? Ref::steal(PyObject_CallOneArg(check.get(), args[0])) : Ref();
    Ref curriculum;
    Ref issues;
    if (!verdict || !unpack_pair(verdict.get(), curriculum, issues)) {
        return nullptr;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(issues.get()));
    if (!iterator) {
        return nullptr;
    }
    while (Ref issue = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!warn(module, names.sanitize_format, issue.get())) {
            return nullptr;
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return curriculum.release();
}

// ---------------------------------------------------------------------------
// The trailing-metadata codec

// The longest value sent, in bytes.  gRPC's default budget for all the
// metadata of a response is 8 KiB (a soft limit; 16 KiB is the hard one), and
// a response over it fails as a whole, so a value longer than this is not
// sent: the receiver keeps its defaults, as with a peer that sends nothing.
constexpr Py_ssize_t max_value_bytes = 4096;

// The bytes `value` takes on the wire, into `size`: a str's length in UTF-8
// (counted, not encoded: a lone surrogate counts its three bytes) or a bytes
// object's length.  Anything else (only a rebound json.dumps makes one) is
// not measured and gets 0.
void wire_size(PyObject* value, Py_ssize_t& size) {
    size = 0;
    if (PyBytes_Check(value)) {
        size = PyBytes_GET_SIZE(value);
        return;
    }
    if (!PyUnicode_Check(value)) {
        return;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    size = length;
    if (PyUnicode_IS_ASCII(value)) {
        return;
    }
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        size += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    }
}

PyObject* encode_impl(PyObject* module, PyObject* const* args) {
    const Names& names = names_of(module);
    PyObject* curriculum = args[0];
    int is_dict = is_instance(curriculum, &PyDict_Type);
    if (is_dict <= 0) {
        return is_dict < 0 ? nullptr : Py_NewRef(Py_None);
    }
    int filled = PyDict_CheckExact(curriculum) ? PyDict_GET_SIZE(curriculum) > 0 : PyObject_IsTrue(curriculum);
    if (filled <= 0) {
        return filled < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref encoded;
    Ref key = lookup(module, &Names::g_metadata_key);
    if (key) {
        Ref json = lookup(module, &Names::g_json);
        if (json) {
            PyObject* call[] = {json.get(), curriculum};
            encoded = pair(std::move(key), Ref::steal(PyObject_VectorcallMethod(names.dumps, call, 2, nullptr)));
        }
    }
    if (encoded) {
        Py_ssize_t size;
        wire_size(PyTuple_GET_ITEM(encoded.get(), 1), size);
        if (size <= max_value_bytes) {
            return encoded.release();
        }
        Ref length = Ref::steal(PyLong_FromSsize_t(size));
        Ref limit = Ref::steal(PyLong_FromSsize_t(max_value_bytes));
        if (!length || !limit || !warn(module, names.oversized_format, length.get(), limit.get())) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (!warn_if_caught(module, names.caught, names.encode_format, curriculum)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// value.decode("utf-8", errors="replace").  An exact bytes object's method
// cannot be replaced, so it is decoded directly.
Ref decode_bytes(const Names& names, PyObject* value) {
    if (PyBytes_CheckExact(value)) {
        return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "replace"));
    }
    PyObject* call[] = {value, names.utf_8, names.replace};
    return Ref::steal(PyObject_VectorcallMethod(names.decode, call, 2, names.errors_kwnames));
}

// The curriculum carried by the first entry whose key matches, or {}.
PyObject* decode_entry_value(PyObject* module, Ref value) {
    const Names& names = names_of(module);
    int is_bytes = is_instance(value.get(), &PyBytes_Type);
    if (is_bytes < 0) {
        return nullptr;
    }
    if (is_bytes) {
        value = decode_bytes(names, value.get());
        if (!value) {
            return nullptr;
        }
    }
    Ref decoded;
    Ref json = lookup(module, &Names::g_json);
    if (json) {
        PyObject* call[] = {json.get(), value.get()};
        decoded = Ref::steal(PyObject_VectorcallMethod(names.loads, call, 2, nullptr));
    }
    if (!decoded) {
        // A value nested deeper than json.loads goes is as unreadable as
        // any other: the peer's data must not break the caller.
        if (!warn_if_caught(module, names.caught_decoding, names.decode_format, value.get())) {
            return nullptr;
        }
        return PyDict_New();
    }
    int is_dict = is_instance(decoded.get(), &PyDict_Type);
    if (is_dict < 0) {
        return nullptr;
    }
    return is_dict ? decoded.release() : PyDict_New();
}

PyObject* decode_impl(PyObject* module, PyObject* const* args) {
    PyObject* metadata = args[0];
    if (metadata == Py_None) {
        return PyDict_New();
    }
    Ref iterator = Ref::steal(PyObject_GetIter(metadata));
    if (!iterator) {
        return nullptr;
    }
    // CURRICULUM_METADATA_KEY is read for every entry.  Walking an exact
    // list or tuple of exact (str, value) pairs against an exact str key runs
    // no code and allocates nothing, so while the walk stays that plain the
    // last read still holds and is reused.
    const bool plain_walk = PyList_CheckExact(metadata) || PyTuple_CheckExact(metadata);
    Ref wanted;
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref key;
        Ref value;
        const bool plain_entry = (PyTuple_CheckExact(entry.get()) || PyList_CheckExact(entry.get())) &&
                                 Py_SIZE(entry.get()) == 2;
        if (!unpack_pair(entry.get(), key, value)) {
            if (!PyErr_ExceptionMatches(names_of(module).caught)) {
                return nullptr;
            }
            PyErr_Clear();
            wanted = nullptr;
            continue;
        }
        if (!plain_walk || !plain_entry || !PyUnicode_CheckExact(key.get())) {
            wanted = nullptr;
        }
        if (!wanted && !(wanted = lookup(module, &Names::g_metadata_key))) {
            return nullptr;
        }
        int other;
        if (PyUnicode_CheckExact(key.get()) && PyUnicode_CheckExact(wanted.get())) {
            other = key.get() != wanted.get() && PyUnicode_Compare(key.get(), wanted.get()) != 0;
        } else {
            other = compare(key.get(), wanted.get(), Py_NE);
            wanted = nullptr;
        }
        if (other < 0) {
            return nullptr;
        }
        if (!other) {
            return decode_entry_value(module, std::move(value));
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyDict_New();
}

// ---------------------------------------------------------------------------
// The module

#define KORVEX_NATIVE(impl) \
    {"_impl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry<impl, 1>)), METH_FASTCALL, nullptr}

FunctionDef functions[] = {
    {"encode_curriculum_metadata", "curriculum: 'Any'", "curriculum", "'Optional[Tuple[str, str]]'",
     "The (key, value) metadata pair for a curriculum dict, or None if there\n"
     "    is nothing worth sending (not a dict, empty, or not JSON-encodable).",
     KORVEX_NATIVE(encode_impl)},
    {"decode_curriculum_metadata", "metadata: 'Optional[Iterable[Any]]'", "metadata", "'Dict[str, Any]'",
     "The curriculum dict carried in a metadata sequence of (key, value)\n"
     "    pairs (a grpc.aio.Metadata iterates as such), or {} if absent or unreadable.",
     KORVEX_NATIVE(decode_impl)},
    {"sanitize_curriculum", "raw: 'Any'", "raw", "'Dict[str, Any]'",
     "Keep only a valid scenario_success_rate (0 < rate <= 1) and\n"
     "    scenario_success_window (int > 0); anything else is dropped with a warning\n"
     "    so the EpisodeManager's defaults apply for that field.",
     KORVEX_NATIVE(sanitize_impl)},
    {"check_curriculum", "raw: 'Any'", "raw", "'Tuple[Dict[str, Any], List[str]]'",
     "The valid thresholds of a compute_scenario_advancement() dict, and why\n"
     "    the rest is dropped, so `agent validate` can fail on it rather than\n"
     "    training silently using the defaults. None, and a key that is missing or\n"
     "    None, are the defaults.",
     KORVEX_NATIVE(check_impl)},
};

#undef KORVEX_NATIVE

int curriculum_exec(PyObject* module) {
    Names* names = state_of<Names>(module);
    if (!init_names(*names)) {
        return -1;
    }
    if (!start_namespace(module) || !import_modules(module, {"json"}) ||
        !import_names(module, "typing", {"Any", "Dict", "Iterable", "List", "Optional", "Tuple"})) {
        return -1;
    }
    // The leaf module itself: importing a dotted name this way returns the
    // module bound under that name in sys.modules.
    Ref logger_util = import_module("korvex_core.utils.logger");
    if (!set_global(module, "logger_util", logger_util.get())) {
        return -1;
    }
    Ref own_name = Ref::steal(PyModule_GetNameObject(module));
    Ref logger = own_name ? Ref::steal(PyObject_CallMethodOneArg(logger_util.get(), names->get_logger,
                                                                 own_name.get()))
                          : Ref();
    if (!set_global(module, "logger", logger.get())) {
        return -1;
    }
    Ref metadata_key = Ref::steal(PyUnicode_FromString("korvex-curriculum"));
    if (!set_global(module, "CURRICULUM_METADATA_KEY", metadata_key.get())) {
        return -1;
    }
    Ref keys = Ref::steal(PyTuple_Pack(2, names->rate_key, names->window_key));
    if (!set_global(module, "CURRICULUM_KEYS", keys.get())) {
        return -1;
    }
    for (FunctionDef& def : functions) {
        Ref made = make_function(module, def);
        if (!set_global(module, def.name, made.get())) {
            return -1;
        }
        if (names->builtins == nullptr && !(names->builtins = builtins_of(made.get()).release())) {
            return -1;
        }
    }
    return 0;
}

PyModuleDef_Slot curriculum_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_entry<curriculum_exec>)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef curriculum_module = {
    PyModuleDef_HEAD_INIT,
    "korvex_core.networking.remote_agent.curriculum",
    "Carries a remote teacher's compute_scenario_advancement() thresholds over\n"
    "the existing wire without a new RPC.\n"
    "\n"
    "The isolation server attaches the dict as gRPC trailing metadata on the\n"
    "filtered_sensor_space response; the client reads it back from the same call.\n"
    "Neither side has to change the proto, and a client or server that predates\n"
    "this simply never sees the key (old clients ignore unknown metadata, old\n"
    "servers send none), in which case the EpisodeManager keeps its defaults.\n",
    sizeof(Names),
    nullptr,
    curriculum_slots,
    curriculum_traverse,
    curriculum_clear,
    curriculum_free,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_curriculum() { return PyModuleDef_Init(&korvex::curriculum_module); }
