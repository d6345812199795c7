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

// Interned names and texts used at call time, and a few immutable objects.
struct Names {
    // module globals
    PyObject* g_json = nullptr;
    PyObject* g_logger = nullptr;
    PyObject* g_metadata_key = nullptr;
    PyObject* g_keys = nullptr;
    PyObject* g_check = nullptr;
    // attributes
    PyObject* get = nullptr;
    PyObject* warning = nullptr;
    PyObject* dumps = nullptr;
    PyObject* loads = nullptr;
    PyObject* decode = nullptr;
    PyObject* errors = nullptr;
    PyObject* get_logger = nullptr;
    PyObject* dunder_name = nullptr;
    // texts
    PyObject* rate_key = nullptr;
    PyObject* window_key = nullptr;
    PyObject* utf_8 = nullptr;
    PyObject* replace = nullptr;
    PyObject* not_a_dict = nullptr;
    PyObject* unknown_key = nullptr;
    PyObject* unknown_keys = nullptr;
    PyObject* comma = nullptr;
    PyObject* expected = nullptr;
    PyObject* and_ = nullptr;
    PyObject* empty = nullptr;
    PyObject* bad_rate = nullptr;
    PyObject* bad_window = nullptr;
    PyObject* sanitize_format = nullptr;
    PyObject* encode_format = nullptr;
    PyObject* decode_format = nullptr;
    PyObject* oversized_format = nullptr;
    // objects
    PyObject* zero = nullptr;
    PyObject* one = nullptr;
    PyObject* errors_kwnames = nullptr;  // ("errors",)
    PyObject* caught = nullptr;          // (TypeError, ValueError)
    PyObject* caught_decoding = nullptr;  // (TypeError, ValueError, RecursionError)
};
Names names;

bool init_names() {
    if (names.caught != nullptr) {
        return true;
    }
    const struct {
        PyObject** slot;
        const char* text;
    } texts[] = {
        {&names.g_json, "json"},
        {&names.g_logger, "logger"},
        {&names.g_metadata_key, "CURRICULUM_METADATA_KEY"},
        {&names.g_keys, "CURRICULUM_KEYS"},
        {&names.g_check, "check_curriculum"},
        {&names.get, "get"},
        {&names.warning, "warning"},
        {&names.dumps, "dumps"},
        {&names.loads, "loads"},
        {&names.decode, "decode"},
        {&names.errors, "errors"},
        {&names.get_logger, "get_logger"},
        {&names.dunder_name, "__name__"},
        {&names.rate_key, "scenario_success_rate"},
        {&names.window_key, "scenario_success_window"},
        {&names.utf_8, "utf-8"},
        {&names.replace, "replace"},
        {&names.not_a_dict, "should return a dict, got "},
        {&names.unknown_key, "unknown key "},
        {&names.unknown_keys, "unknown keys "},
        {&names.comma, ", "},
        {&names.expected, ", expected "},
        {&names.and_, " and "},
        {&names.empty, ""},
        {&names.bad_rate, "scenario_success_rate should be a number with 0 < rate <= 1, got "},
        {&names.bad_window, "scenario_success_window should be an int > 0, got "},
        {&names.sanitize_format, "[RemoteAgent] Ignoring compute_scenario_advancement(): %s"},
        {&names.encode_format, "[RemoteAgent] Ignoring non-JSON compute_scenario_advancement()=%r: %s"},
        {&names.decode_format, "[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s"},
        {&names.oversized_format,
         "[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d"},
    };
    for (const auto& text : texts) {
        if (interned(*text.slot, text.text) == nullptr) {
            return false;
        }
    }
    if (names.zero == nullptr && (names.zero = PyLong_FromLong(0)) == nullptr) {
        return false;
    }
    if (names.one == nullptr && (names.one = PyLong_FromLong(1)) == nullptr) {
        return false;
    }
    if (names.errors_kwnames == nullptr && (names.errors_kwnames = PyTuple_Pack(1, names.errors)) == nullptr) {
        return false;
    }
    if (names.caught_decoding == nullptr &&
        (names.caught_decoding = PyTuple_Pack(3, PyExc_TypeError, PyExc_ValueError, PyExc_RecursionError)) == nullptr) {
        return false;
    }
    names.caught = PyTuple_Pack(2, PyExc_TypeError, PyExc_ValueError);
    return names.caught != nullptr;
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

// Whether the error being raised is a TypeError or ValueError (or a subclass).
bool error_is_caught() { return PyErr_ExceptionMatches(names.caught); }

// Tuples and lists whose iteration is the built-in one: their items are what
// unpacking would yield, and reading them runs no code of the object's.
bool has_builtin_items(PyObject* obj) {
    return PyTuple_CheckExact(obj) || PyList_CheckExact(obj) ||
           (PyTuple_Check(obj) && Py_TYPE(obj)->tp_iter == PyTuple_Type.tp_iter) ||
           (PyList_Check(obj) && Py_TYPE(obj)->tp_iter == PyList_Type.tp_iter);
}

// `first, second = obj`, with the host's unpacking rules and messages: the
// object is iterated, and a third item is asked for to detect too many.
// False with the exception set when it does not unpack.
bool unpack_pair(PyObject* obj, Ref& first, Ref& second) {
    if (has_builtin_items(obj) && Py_SIZE(obj) == 2) {
        PyObject** items = PyTuple_Check(obj) ? &PyTuple_GET_ITEM(obj, 0) : &PyList_GET_ITEM(obj, 0);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(obj));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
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
bool warn(Function* self, PyObject* format, PyObject* first, PyObject* second = nullptr) {
    Ref logger = self->global(names.g_logger);
    if (!logger) {
        return false;
    }
    PyObject* args[] = {logger.get(), format, first, second};
    Ref result = Ref::steal(PyObject_VectorcallMethod(names.warning, args, second ? 4 : 3, nullptr));
    return static_cast<bool>(result);
}

// The `except <caught> as exc:` of the codec, `caught` a tuple of exception
// types.  Called with an exception set: when it is one of them, logs
// logger.warning(format, subject, exc) with exc as the exception being
// handled (so whatever the logger raises is chained to it, as in a handler)
// and returns true.  Any other exception is left set and false returned;
// false too, with the logger's exception set, when the warning fails.
bool warn_if_caught(Function* self, PyObject* caught, PyObject* format, PyObject* subject) {
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (!PyErr_GivenExceptionMatches(type, caught)) {
        PyErr_Restore(type, value, traceback);
        return false;
    }
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Ref exc = Ref::borrow(value);
    PyObject* outer_type;
    PyObject* outer_value;
    PyObject* outer_traceback;
    PyErr_GetExcInfo(&outer_type, &outer_value, &outer_traceback);
    PyErr_SetExcInfo(type, value, traceback);
    bool logged = warn(self, format, subject, exc.get());
    PyErr_SetExcInfo(outer_type, outer_value, outer_traceback);
    return logged;
}

// ---------------------------------------------------------------------------
// check_curriculum and sanitize_curriculum

// raw.get(key), the method looked up by name.  An exact dict's `get` cannot
// be replaced, so its lookup is done directly.
Ref get_field(PyObject* raw, PyObject* key) {
    if (PyDict_CheckExact(raw)) {
        PyObject* found = PyDict_GetItemWithError(raw, key);
        if (found == nullptr && PyErr_Occurred()) {
            return {};
        }
        return Ref::borrow(found != nullptr ? found : Py_None);
    }
    return Ref::steal(PyObject_CallMethodOneArg(raw, names.get, key));
}

// An exact str in its compact form (every str the interpreter makes is), whose
// characters can be compared directly.
bool is_plain_str(PyObject* obj) { return PyUnicode_CheckExact(obj) && PyUnicode_IS_READY(obj); }

// Two plain str are equal exactly when their characters are.
bool exact_str_equal(PyObject* a, PyObject* b) {
    if (a == b) {
        return true;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * PyUnicode_KIND(a)) == 0;
}

bool is_tuple_of_plain_str(PyObject* obj) {
    if (!PyTuple_CheckExact(obj)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj); ++i) {
        if (!is_plain_str(PyTuple_GET_ITEM(obj, i))) {
            return false;
        }
    }
    return true;
}

// `key in keys` for a plain str and a tuple of plain str.
bool contains_plain_str(PyObject* keys, PyObject* key) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
        if (exact_str_equal(PyTuple_GET_ITEM(keys, i), key)) {
            return true;
        }
    }
    return false;
}

bool append_lazily(Ref& list, PyObject* item) {
    if (!list) {
        list = Ref::steal(PyList_New(0));
        if (!list) {
            return false;
        }
    }
    return PyList_Append(list.get(), item) == 0;
}

// What the walk over the input's keys found.
struct KeyWalk {
    Ref unknown;            // the keys not in CURRICULUM_KEYS, or empty if none
    bool in_place = false;  // walked in place, with the values below
    Ref rate;               // in place: the value under the rate key, or None
    Ref window;             // in place: the value under the window key, or None
};

// Keys of other types whose `in` test against a tuple of plain str runs no
// code (each comparison declines, so only identity counts) and is false.
bool never_a_str(PyObject* key) {
    return key == Py_None || PyLong_CheckExact(key) || PyFloat_CheckExact(key) || PyBool_Check(key);
}

// The walk over an exact dict whose keys are all plain str (or never_a_str),
// checked against a tuple of plain str: no code of anybody's can run while
// they are compared, so the dict is walked in place and the values of the two
// fields are picked up on the way.  False, with nothing done that anybody
// could see, when a key is of another type; the general walk takes over.
// False with an exception set on failure.
bool walk_plain_keys(PyObject* raw, PyObject* keys, KeyWalk& walk) {
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    PyObject* rate = Py_None;
    PyObject* window = Py_None;
    while (PyDict_Next(raw, &position, &key, &value)) {
        bool known = false;
        if (is_plain_str(key)) {
            if (exact_str_equal(key, names.rate_key)) {
                rate = value;
            } else if (exact_str_equal(key, names.window_key)) {
                window = value;
            }
            known = contains_plain_str(keys, key);
        } else if (!never_a_str(key)) {
            walk.unknown = nullptr;
            return false;
        }
        if (!known && !append_lazily(walk.unknown, key)) {
            return false;
        }
    }
    walk.in_place = true;
    walk.rate = Ref::borrow(rate);
    walk.window = Ref::borrow(window);
    return true;
}

// The keys of `raw` not in CURRICULUM_KEYS, in iteration order.  False on
// error.
bool walk_keys(Function* self, PyObject* raw, KeyWalk& walk) {
    if (PyDict_CheckExact(raw)) {
        // CURRICULUM_KEYS is read for the first key's test, so an empty dict
        // never reads it.
        if (PyDict_GET_SIZE(raw) == 0) {
            walk.in_place = true;
            walk.rate = Ref::borrow(Py_None);
            walk.window = Ref::borrow(Py_None);
            return true;
        }
        Ref keys = self->global(names.g_keys);
        if (!keys) {
            return false;
        }
        if (is_tuple_of_plain_str(keys.get())) {
            if (walk_plain_keys(raw, keys.get(), walk)) {
                return true;
            }
            if (PyErr_Occurred()) {
                return false;
            }
        }
    }
    Ref iterator = Ref::steal(PyObject_GetIter(raw));
    if (!iterator) {
        return false;
    }
    while (Ref key = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref keys = self->global(names.g_keys);
        if (!keys) {
            return false;
        }
        int known = is_plain_str(key.get()) && is_tuple_of_plain_str(keys.get())
                        ? contains_plain_str(keys.get(), key.get())
                        : PySequence_Contains(keys.get(), key.get());
        if (known < 0 || (!known && !append_lazily(walk.unknown, key.get()))) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

// "unknown key(s) <reprs>, expected <CURRICULUM_KEYS joined by ' and '>"
Ref unknown_keys_issue(Function* self, PyObject* unknown) {
    // The pieces are joined once; the expected names are joined as
    // " and ".join(CURRICULUM_KEYS) would, and only a tuple of plain str is
    // spread into the pieces directly.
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
        Ref repr = Ref::steal(PyObject_Repr(PyList_GET_ITEM(unknown, i)));
        if (!repr || (i > 0 && !add(names.comma)) || !add(repr.get())) {
            return {};
        }
    }
    Ref keys = self->global(names.g_keys);
    if (!keys || !add(names.expected)) {
        return {};
    }
    if (is_tuple_of_plain_str(keys.get())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.get()); ++i) {
            if ((i > 0 && !add(names.and_)) || !add(PyTuple_GET_ITEM(keys.get(), i))) {
                return {};
            }
        }
    } else {
        Ref expected = Ref::steal(PyUnicode_Join(names.and_, keys.get()));
        if (!expected || !add(expected.get())) {
            return {};
        }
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
int rate_is_valid(PyObject* rate) {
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
int window_is_valid(PyObject* window) {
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

// Values whose checks, conversion and repr run no code but the
// interpreter's own.
bool is_inert(PyObject* obj) {
    return obj == Py_None || PyFloat_CheckExact(obj) || PyLong_CheckExact(obj) || PyBool_Check(obj) ||
           is_plain_str(obj) || PyBytes_CheckExact(obj);
}

// The verdict on `raw`, into two new containers: the valid thresholds and
// the issues.  False on error.
bool check_parts(Function* self, PyObject* raw, Ref& curriculum, Ref& issues) {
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
    KeyWalk walk;
    if (!walk_keys(self, raw, walk)) {
        return false;
    }
    if (walk.unknown) {
        Ref issue = unknown_keys_issue(self, walk.unknown.get());
        if (!issue || PyList_Append(issues.get(), issue.get()) < 0) {
            return false;
        }
    }
    Ref rate = walk.in_place ? std::move(walk.rate) : get_field(raw, names.rate_key);
    if (!rate) {
        return false;
    }
    int valid = rate_is_valid(rate.get());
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
    // The window picked up by an in-place walk is what raw.get() would give
    // as long as no code has run since, which an inert rate guarantees.
    Ref window = walk.in_place && is_inert(rate.get()) ? std::move(walk.window) : get_field(raw, names.window_key);
    if (!window) {
        return false;
    }
    valid = window_is_valid(window.get());
    if (valid < 0) {
        return false;
    }
    if (valid) {
        return PyDict_SetItem(curriculum.get(), names.window_key, window.get()) == 0;
    }
    return window.get() == Py_None || add_issue(issues.get(), names.bad_window, window.get());
}

PyObject* check_body(Function* self, PyObject* const* args) {
    Ref curriculum;
    Ref issues;
    if (!check_parts(self, args[0], curriculum, issues)) {
        return nullptr;
    }
    return pair(std::move(curriculum), std::move(issues)).release();
}

PyObject* sanitize_body(Function* self, PyObject* const* args) {
    Ref check = self->global(names.g_check);
    if (!check) {
        return nullptr;
    }
    Ref curriculum;
    Ref issues;
    if (Py_IS_TYPE(check.get(), &function_type) &&
        reinterpret_cast<Function*>(check.get())->spec->body == check_body) {
        // A check_curriculum of this module type: its work, without the
        // binding of one positional argument (which cannot fail) and without
        // the tuple that would be unpacked at once.
        if (!check_parts(reinterpret_cast<Function*>(check.get()), args[0], curriculum, issues)) {
            return nullptr;
        }
    } else {
        Ref verdict = Ref::steal(PyObject_CallOneArg(check.get(), args[0]));
        if (!verdict || !unpack_pair(verdict.get(), curriculum, issues)) {
            return nullptr;
        }
    }
    if (PyList_CheckExact(issues.get())) {
        // A list is iterated by index, rechecking its length at every step.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(issues.get()); ++i) {
            Ref issue = Ref::borrow(PyList_GET_ITEM(issues.get(), i));
            if (!warn(self, names.sanitize_format, issue.get())) {
                return nullptr;
            }
        }
        return curriculum.release();
    }
    Ref iterator = Ref::steal(PyObject_GetIter(issues.get()));
    if (!iterator) {
        return nullptr;
    }
    while (Ref issue = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!warn(self, names.sanitize_format, issue.get())) {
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
// not measured and gets 0.  False with an exception set on failure.
bool wire_size(PyObject* value, Py_ssize_t& size) {
    size = 0;
    if (PyBytes_Check(value)) {
        size = PyBytes_GET_SIZE(value);
        return true;
    }
    if (!PyUnicode_Check(value)) {
        return true;
    }
    // A str in the legacy form is made compact by asking its length.
    if (!PyUnicode_IS_READY(value) && PyUnicode_GetLength(value) < 0) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
    size = length;
    if (PyUnicode_IS_ASCII(value)) {
        return true;
    }
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        size += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
    }
    return true;
}

PyObject* encode_body(Function* self, PyObject* const* args) {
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
    Ref key = self->global(names.g_metadata_key);
    if (key) {
        Ref json = self->global(names.g_json);
        if (json) {
            PyObject* call[] = {json.get(), curriculum};
            encoded = pair(std::move(key), Ref::steal(PyObject_VectorcallMethod(names.dumps, call, 2, nullptr)));
        }
    }
    if (encoded) {
        Py_ssize_t size;
        if (!wire_size(PyTuple_GET_ITEM(encoded.get(), 1), size)) {
            return nullptr;
        }
        if (size <= max_value_bytes) {
            return encoded.release();
        }
        Ref length = Ref::steal(PyLong_FromSsize_t(size));
        Ref limit = Ref::steal(PyLong_FromSsize_t(max_value_bytes));
        if (!length || !limit || !warn(self, names.oversized_format, length.get(), limit.get())) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    if (!warn_if_caught(self, names.caught, names.encode_format, curriculum)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// value.decode("utf-8", errors="replace").  An exact bytes object's method
// cannot be replaced, so it is decoded directly.
Ref decode_bytes(PyObject* value) {
    if (PyBytes_CheckExact(value)) {
        return Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "replace"));
    }
    PyObject* call[] = {value, names.utf_8, names.replace};
    return Ref::steal(PyObject_VectorcallMethod(names.decode, call, 2, names.errors_kwnames));
}

// The curriculum carried by the first entry whose key matches, or {}.
PyObject* decode_entry_value(Function* self, Ref value) {
    int is_bytes = is_instance(value.get(), &PyBytes_Type);
    if (is_bytes < 0) {
        return nullptr;
    }
    if (is_bytes) {
        value = decode_bytes(value.get());
        if (!value) {
            return nullptr;
        }
    }
    Ref decoded;
    Ref json = self->global(names.g_json);
    if (json) {
        PyObject* call[] = {json.get(), value.get()};
        decoded = Ref::steal(PyObject_VectorcallMethod(names.loads, call, 2, nullptr));
    }
    if (!decoded) {
        // A value nested deeper than json.loads goes is as unreadable as
        // any other: the peer's data must not break the caller.
        if (!warn_if_caught(self, names.caught_decoding, names.decode_format, value.get())) {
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

PyObject* decode_body(Function* self, PyObject* const* args) {
    PyObject* metadata = args[0];
    if (metadata == Py_None) {
        return PyDict_New();
    }
    // An exact list or tuple is walked by index, as its iterator does
    // (rechecking the length at every step); anything else is iterated.
    const bool indexed = PyList_CheckExact(metadata) || PyTuple_CheckExact(metadata);
    Ref iterator;
    if (!indexed) {
        iterator = Ref::steal(PyObject_GetIter(metadata));
        if (!iterator) {
            return nullptr;
        }
    }
    // CURRICULUM_METADATA_KEY is read for every entry; while no code can have
    // run since the last read, that read still holds and is reused.
    Ref wanted;
    for (Py_ssize_t index = 0;; ++index) {
        Ref entry;
        if (indexed) {
            if (index >= Py_SIZE(metadata)) {
                break;
            }
            entry = Ref::borrow(PyList_Check(metadata) ? PyList_GET_ITEM(metadata, index)
                                                       : PyTuple_GET_ITEM(metadata, index));
        } else {
            entry = Ref::steal(PyIter_Next(iterator.get()));
            if (!entry) {
                break;
            }
            wanted = nullptr;
        }
        if (!has_builtin_items(entry.get()) || Py_SIZE(entry.get()) != 2) {
            wanted = nullptr;
        }
        Ref key;
        Ref value;
        if (!unpack_pair(entry.get(), key, value)) {
            if (!error_is_caught()) {
                return nullptr;
            }
            PyErr_Clear();
            continue;
        }
        if (!wanted) {
            wanted = self->global(names.g_metadata_key);
            if (!wanted) {
                return nullptr;
            }
        }
        int other;
        if (is_plain_str(key.get()) && is_plain_str(wanted.get())) {
            other = !exact_str_equal(key.get(), wanted.get());
        } else {
            other = compare(key.get(), wanted.get(), Py_NE);
            wanted = nullptr;
        }
        if (other < 0) {
            return nullptr;
        }
        if (!other) {
            return decode_entry_value(self, std::move(value));
        }
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    return PyDict_New();
}

// ---------------------------------------------------------------------------
// The module

const Param encode_params[] = {{"curriculum", "Any"}};
const FunctionSpec encode_spec = {
    "encode_curriculum_metadata",
    "The (key, value) metadata pair for a curriculum dict, or None if there\n"
    "    is nothing worth sending (not a dict, empty, or not JSON-encodable).",
    encode_params,
    1,
    0,
    "Optional[Tuple[str, str]]",
    encode_body,
};

const Param decode_params[] = {{"metadata", "Optional[Iterable[Any]]"}};
const FunctionSpec decode_spec = {
    "decode_curriculum_metadata",
    "The curriculum dict carried in a metadata sequence of (key, value)\n"
    "    pairs (a grpc.aio.Metadata iterates as such), or {} if absent or unreadable.",
    decode_params,
    1,
    0,
    "Dict[str, Any]",
    decode_body,
};

const Param raw_params[] = {{"raw", "Any"}};
const FunctionSpec sanitize_spec = {
    "sanitize_curriculum",
    "Keep only a valid scenario_success_rate (0 < rate <= 1) and\n"
    "    scenario_success_window (int > 0); anything else is dropped with a warning\n"
    "    so the EpisodeManager's defaults apply for that field.",
    raw_params,
    1,
    0,
    "Dict[str, Any]",
    sanitize_body,
};

const FunctionSpec check_spec = {
    "check_curriculum",
    "The valid thresholds of a compute_scenario_advancement() dict, and why\n"
    "    the rest is dropped, so `agent validate` can fail on it rather than\n"
    "    training silently using the defaults. None, and a key that is missing or\n"
    "    None, are the defaults.",
    raw_params,
    1,
    0,
    "Tuple[Dict[str, Any], List[str]]",
    check_body,
};

int curriculum_exec(PyObject* module) {
    if (!init_names()) {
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
    PyObject* own_name = PyDict_GetItemWithError(PyModule_GetDict(module), names.dunder_name);
    if (own_name == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_NameError, "name '__name__' is not defined");
        }
        return -1;
    }
    Ref logger = Ref::steal(PyObject_CallMethodOneArg(logger_util.get(), names.get_logger, own_name));
    if (!set_global(module, "logger", logger.get())) {
        return -1;
    }
    Ref metadata_key = Ref::steal(PyUnicode_FromString("korvex-curriculum"));
    if (!set_global(module, "CURRICULUM_METADATA_KEY", metadata_key.get())) {
        return -1;
    }
    Ref keys = Ref::steal(PyTuple_Pack(2, names.rate_key, names.window_key));
    if (!set_global(module, "CURRICULUM_KEYS", keys.get())) {
        return -1;
    }
    const struct {
        const char* name;
        const FunctionSpec* spec;
    } functions[] = {
        {"encode_curriculum_metadata", &encode_spec},
        {"decode_curriculum_metadata", &decode_spec},
        {"sanitize_curriculum", &sanitize_spec},
        {"check_curriculum", &check_spec},
    };
    for (const auto& function : functions) {
        Ref made = make_function(module, *function.spec);
        if (!set_global(module, function.name, made.get())) {
            return -1;
        }
    }
    return 0;
}

PyModuleDef_Slot curriculum_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(curriculum_exec)},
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
    0,
    nullptr,
    curriculum_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_curriculum() { return PyModuleDef_Init(&korvex::curriculum_module); }
