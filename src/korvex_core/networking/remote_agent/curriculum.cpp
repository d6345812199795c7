// korvex_core.networking.remote_agent.curriculum: a remote teacher's
// compute_scenario_advancement() thresholds, carried as one gRPC
// trailing-metadata entry, and their checking.
//
// Nothing here raises for bad content: a rejected field becomes an issue or a
// logged warning.  Each step is the interpreter's own operation (iteration,
// unpacking, isinstance(), repr(), comparisons, calls), or what it reads from
// an object of a built-in type known exactly, with no code run; module-level
// names are looked up at each use.  User code can reach any container made
// here through gc, so none is read by a size kept across a call.

#include "korvex_native.hpp"

namespace korvex {
namespace {

// `isinstance(obj, type)`: 1, 0, or -1.
inline int is_instance(PyObject* obj, PyTypeObject* type) {
    return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(type));
}

// `not isinstance(obj, type)`: 1, 0, or -1.
inline int not_instance(PyObject* obj, PyTypeObject* type) {
    const int is = is_instance(obj, type);
    return is < 0 ? -1 : !is;
}

// bool() of an operation's result, taking it: 1, 0, or -1 (an empty result:
// the operation failed).
inline int truth_of(Ref result) { return result ? PyObject_IsTrue(result.get()) : -1; }

// `left != right`: 1, 0, or -1.  Two exact str differ when their lengths or
// their characters do, which is what their comparison finds.
inline int not_equal(PyObject* left, PyObject* right) {
    if (PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(left) < 0 || PyUnicode_READY(right) < 0) {
            return -1;
        }
#endif
        return PyUnicode_GET_LENGTH(left) != PyUnicode_GET_LENGTH(right) || PyUnicode_Compare(left, right) != 0;
    }
    return truth_of(Ref::steal(PyObject_RichCompare(left, right, Py_NE)));
}

// `mapping.get(key)`, with `get` the interned name.  An exact dict's get is
// its lookup, with None for a missing key.
inline Ref get_item(PyObject* mapping, PyObject* get, PyObject* key) {
    Ref value;
    const int found = PyDict_CheckExact(mapping) ? dict_get(mapping, key, value) : -2;
    return found == -2 ? Ref::steal(PyObject_CallMethodOneArg(mapping, get, key))
                       : found == 0 ? Ref::borrow(Py_None) : std::move(value);
}

// `for item in iterable`.  An exact list or tuple is walked as its own
// iterator walks it, by index against its size at each step (so a list
// changed meanwhile gives what its iterator would), without making one.
class Items {
  public:
    explicit Items(PyObject* iterable)
        : items_(Ref::borrow(iterable)), indexed_(PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)),
          iterator_(indexed_ ? Ref() : Ref::steal(PyObject_GetIter(iterable))) {}
    // The next item; empty at the end, or on error with the exception set
    // (an object that is not iterable gives its TypeError here).
    Ref next() {
        if (!indexed_) {
            return iterator_ ? Ref::steal(PyIter_Next(iterator_.get())) : Ref();
        }
        return index_ < Py_SIZE(items_.get()) ? Ref::borrow(PySequence_Fast_ITEMS(items_.get())[index_++]) : Ref();
    }

  private:
    Ref items_;
    bool indexed_;
    Ref iterator_;
    Py_ssize_t index_ = 0;
};

struct State {
    PyObject *g_json, *g_logger, *g_metadata_key, *g_keys, *g_check;                // module globals
    PyObject *get, *warning, *dumps, *loads, *decode, *errors, *get_logger;         // attributes
    PyObject *rate_key, *window_key, *utf_8, *replace, *comma, *and_;               // texts
    PyObject *sanitize_format, *encode_format, *decode_format, *oversized_format;  // logger formats
    PyObject *zero, *one, *numbers, *errors_kwnames;  // 0, 1, (int, float), ("errors",)
    PyObject *caught, *caught_decoding;               // (TypeError, ValueError), and RecursionError
    PyObject *builtins, *unpack;                      // the functions' __builtins__, kUnpackSource's helper
};

constexpr NameText<State> kTexts[] = {
    {&State::g_json, "json"}, {&State::g_logger, "logger"}, {&State::g_metadata_key, "CURRICULUM_METADATA_KEY"},
    {&State::g_keys, "CURRICULUM_KEYS"}, {&State::g_check, "check_curriculum"},
    {&State::get, "get"}, {&State::warning, "warning"}, {&State::dumps, "dumps"}, {&State::loads, "loads"},
    {&State::decode, "decode"}, {&State::errors, "errors"}, {&State::get_logger, "get_logger"},
    {&State::rate_key, "scenario_success_rate"}, {&State::window_key, "scenario_success_window"},
    {&State::utf_8, "utf-8"}, {&State::replace, "replace"}, {&State::comma, ", "}, {&State::and_, " and "},
    {&State::sanitize_format, "[RemoteAgent] Ignoring compute_scenario_advancement(): %s"},
    {&State::encode_format, "[RemoteAgent] Ignoring non-JSON compute_scenario_advancement()=%r: %s"},
    {&State::decode_format, "[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s"},
    {&State::oversized_format, "[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d"},
};

constexpr PyObject* State::*kObjects[] = {&State::zero,   &State::one,      &State::numbers, &State::errors_kwnames,
                                           &State::caught, &State::builtins, &State::caught_decoding, &State::unpack};

const State& state(PyObject* module) { return *state_of<State>(module); }

int curriculum_traverse(PyObject* module, visitproc visit, void* arg) {
    return visit_names(*state_of<State>(module), kTexts, kObjects, visit, arg);
}
int curriculum_clear(PyObject* module) {
    clear_names(*state_of<State>(module), kTexts, kObjects);
    return 0;
}
void curriculum_free(void* module) { curriculum_clear(static_cast<PyObject*>(module)); }

// `first, second = pair` as a statement, so that every rule and message of
// unpacking is the running interpreter's.
constexpr const char kUnpackSource[] = "def unpack(pair):\n    first, second = pair\n    return first, second\n";

Ref lookup(PyObject* module, PyObject* name) { return lookup_global(module, state(module).builtins, name); }

// `first, second = pair`: false with the exception set when it does not
// unpack.  The helper runs the statement, except for an exact tuple or list of
// two, whose items the interpreter reads directly, as here (as its result).
bool unpack(const State& s, PyObject* pair, Ref& first, Ref& second) {
    if ((PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) && Py_SIZE(pair) == 2) {
        PyObject* const* items = PySequence_Fast_ITEMS(pair);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return true;
    }
    Ref both = Ref::steal(PyObject_CallOneArg(s.unpack, pair));
    return both && PyTuple_CheckExact(both.get()) && unpack(s, both.get(), first, second);
}

// logger.warning(format, first[, second]) through the module's current logger.
bool warn(PyObject* module, PyObject* format, PyObject* first, PyObject* second = nullptr) {
    Ref logger = lookup(module, state(module).g_logger);
    PyObject* args[] = {logger.get(), format, first, second};
    return logger && Ref::steal(PyObject_VectorcallMethod(state(module).warning, args, second ? 4 : 3, nullptr));
}

// `except <caught> as exc: logger.warning(format, subject, exc)`, with exc
// being handled meanwhile.  True when caught and logged.
bool warn_if_caught(PyObject* module, PyObject* caught, PyObject* format, PyObject* subject) {
    Handling handling;
    return handling.matches(caught) ? warn(module, format, subject, handling.error()) : handling.reraise();
}

// "unknown key(s) <reprs>, expected <CURRICULUM_KEYS joined by ' and '>".
// The plural is decided before any repr runs and the list is walked as its
// iterator walks it, so a repr that changes the list changes what is named.
Ref unknown_keys_issue(PyObject* module, PyObject* unknown) {
    const State& s = state(module);
    const char* plural = PyList_GET_SIZE(unknown) > 1 ? "s" : "";
    Ref reprs = Ref::steal(PyList_New(0));
    Items keys(unknown);
    while (Ref key = reprs ? keys.next() : Ref()) {
        Ref repr = Ref::steal(PyObject_Repr(key.get()));
        if (!repr || PyList_Append(reprs.get(), repr.get()) < 0) {
            return {};
        }
    }
    Ref named = PyErr_Occurred() ? Ref() : Ref::steal(PyUnicode_Join(s.comma, reprs.get()));
    Ref expected_keys = named ? lookup(module, s.g_keys) : Ref();
    Ref expected = expected_keys ? Ref::steal(PyUnicode_Join(s.and_, expected_keys.get())) : Ref();
    return expected ? Ref::steal(PyUnicode_FromFormat("unknown key%s %U, expected %U", plural, named.get(),
                                                      expected.get()))
                    : Ref();
}

// 1, 0, or -1 for the rate's `isinstance(rate, (int, float)) and not
// isinstance(rate, bool) and 0 < rate <= 1`, or the window's `not
// isinstance(window, bool) and isinstance(window, int) and window > 0`.
// For an exact float or int, these are a float comparison or a sign test.
int is_valid(const State& s, PyObject* value, bool is_rate) {
    if (PyFloat_CheckExact(value)) {
        return is_rate && PyFloat_AS_DOUBLE(value) > 0.0 && PyFloat_AS_DOUBLE(value) <= 1.0;
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long number = PyLong_AsLongAndOverflow(value, &overflow);
        return is_rate ? overflow == 0 && number == 1 : overflow > 0 || (overflow == 0 && number > 0);
    }
    int valid = is_rate ? PyObject_IsInstance(value, s.numbers) : not_instance(value, &PyBool_Type);
    if (valid > 0) {
        valid = is_rate ? not_instance(value, &PyBool_Type) : is_instance(value, &PyLong_Type);
    }
    if (valid > 0) {
        valid = truth_of(Ref::steal(is_rate ? PyObject_RichCompare(s.zero, value, Py_LT)
                                            : PyObject_RichCompare(value, s.zero, Py_GT)));
    }
    if (valid > 0 && is_rate) {
        valid = truth_of(Ref::steal(PyObject_RichCompare(value, s.one, Py_LE)));
    }
    return valid;
}

// Appends `issue`, taking it (an empty one is an error).
bool add_issue(PyObject* issues, Ref issue) { return issue && PyList_Append(issues, issue.get()) == 0; }

// The checks of a dict: the unknown keys, then the rate, then the window.
bool check_dict(PyObject* module, PyObject* raw, PyObject* curriculum, PyObject* issues) {
    const State& s = state(module);
    Items keys(raw);
    Ref unknown;  // made with the first unknown key
    while (Ref key = keys.next()) {
        Ref known_keys = lookup(module, s.g_keys);
        const int known = known_keys ? PySequence_Contains(known_keys.get(), key.get()) : -1;
        if (known < 0 || (!known && !unknown && !(unknown = Ref::steal(PyList_New(0)))) ||
            (!known && PyList_Append(unknown.get(), key.get()) < 0)) {
            return false;
        }
    }
    if (PyErr_Occurred() || (unknown && PyList_GET_SIZE(unknown.get()) > 0 &&
                             !add_issue(issues, unknown_keys_issue(module, unknown.get())))) {
        return false;
    }
    for (PyObject* field : {s.rate_key, s.window_key}) {
        const bool is_rate = field == s.rate_key;
        Ref value = get_item(raw, s.get, field);
        const int valid = value ? is_valid(s, value.get(), is_rate) : -1;
        if (valid < 0) {
            return false;
        }
        if (valid) {
            Ref kept = is_rate ? Ref::steal(PyNumber_Float(value.get())) : std::move(value);
            if (!kept || PyDict_SetItem(curriculum, field, kept.get()) < 0) {
                return false;
            }
        } else if (value.get() != Py_None &&
                   !add_issue(issues, Ref::steal(PyUnicode_FromFormat(
                       is_rate ? "scenario_success_rate should be a number with 0 < rate <= 1, got %R"
                               : "scenario_success_window should be an int > 0, got %R", value.get())))) {
            return false;
        }
    }
    return true;
}

PyObject* check_impl(PyObject* module, PyObject* const* args) {
    PyObject* raw = args[0];
    Ref curriculum = Ref::steal(PyDict_New());
    Ref issues = curriculum ? Ref::steal(PyList_New(0)) : Ref();
    const int is_dict = !issues ? -1 : raw != Py_None ? is_instance(raw, &PyDict_Type) : 0;
    if (is_dict < 0 || (is_dict ? !check_dict(module, raw, curriculum.get(), issues.get())
                                : raw != Py_None && !add_issue(issues.get(), Ref::steal(PyUnicode_FromFormat(
                                                        "should return a dict, got %R", raw))))) {
        return nullptr;
    }
    return PyTuple_Pack(2, curriculum.get(), issues.get());
}

PyObject* sanitize_impl(PyObject* module, PyObject* const* args) {
    const State& s = state(module);
    // `curriculum, issues = check_curriculum(raw)`
    Ref check = lookup(module, s.g_check);
    Ref verdict = check ? Ref::steal(PyObject_CallOneArg(check.get(), args[0])) : Ref();
    Ref curriculum, listed;
    if (!verdict || !unpack(s, verdict.get(), curriculum, listed)) {
        return nullptr;
    }
    Items issues(listed.get());
    while (Ref issue = issues.next()) {
        if (!warn(module, s.sanitize_format, issue.get())) {
            return nullptr;
        }
    }
    return PyErr_Occurred() ? nullptr : curriculum.release();
}

// The longest value sent, in bytes.  gRPC's default budget for all the
// metadata of a response is 8 KiB (a soft limit; 16 KiB is the hard one), and
// a response over it fails as a whole, so a value longer than this is not
// sent: the receiver keeps its defaults, as with a peer that sends nothing.
constexpr Py_ssize_t max_value_bytes = 4096;

// The bytes `value` takes on the wire: a bytes object's length, or a str's
// in UTF-8 (a lone surrogate counts the three bytes it would take); anything
// else (only a rebound json.dumps makes one) is not measured: 0.  -1 on error.
Py_ssize_t wire_size(PyObject* value) {
    if (!PyUnicode_Check(value) || PyUnicode_IS_ASCII(value)) {
        return !PyUnicode_Check(value) ? (PyBytes_Check(value) ? PyBytes_GET_SIZE(value) : 0)
                                       : PyUnicode_GET_LENGTH(value);
    }
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
    return encoded ? PyBytes_GET_SIZE(encoded.get()) : -1;
}

PyObject* encode_impl(PyObject* module, PyObject* const* args) {
    const State& s = state(module);
    PyObject* curriculum = args[0];
    const int is_dict = is_instance(curriculum, &PyDict_Type);
    const int filled = is_dict > 0 ? PyObject_IsTrue(curriculum) : is_dict;
    if (filled <= 0) {
        return filled < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref key = lookup(module, s.g_metadata_key);
    Ref json = key ? lookup(module, s.g_json) : Ref();
    PyObject* call[] = {json.get(), curriculum};
    Ref text = json ? Ref::steal(PyObject_VectorcallMethod(s.dumps, call, 2, nullptr)) : Ref();
    if (!text) {
        return warn_if_caught(module, s.caught, s.encode_format, curriculum) ? Py_NewRef(Py_None) : nullptr;
    }
    const Py_ssize_t size = wire_size(text.get());
    if (size < 0 || size <= max_value_bytes) {
        return size < 0 ? nullptr : PyTuple_Pack(2, key.get(), text.get());
    }
    Ref length = Ref::steal(PyLong_FromSsize_t(size));
    Ref limit = length ? Ref::steal(PyLong_FromSsize_t(max_value_bytes)) : Ref();
    return limit && warn(module, s.oversized_format, length.get(), limit.get()) ? Py_NewRef(Py_None) : nullptr;
}

// The curriculum carried by the first entry whose key matches, or {}.
PyObject* decode_value(PyObject* module, Ref value) {
    const State& s = state(module);
    // An exact str is no bytes: its __class__ is str.
    const int is_bytes = PyUnicode_CheckExact(value.get()) ? 0 : is_instance(value.get(), &PyBytes_Type);
    PyObject* decode_call[] = {value.get(), s.utf_8, s.replace};
    Ref text = is_bytes > 0 ? Ref::steal(PyObject_VectorcallMethod(s.decode, decode_call, 2, s.errors_kwnames))
                            : std::move(value);
    if (is_bytes < 0 || !text) {
        return nullptr;
    }
    Ref json = lookup(module, s.g_json);
    PyObject* call[] = {json.get(), text.get()};
    Ref decoded = json ? Ref::steal(PyObject_VectorcallMethod(s.loads, call, 2, nullptr)) : Ref();
    if (!decoded) {
        // A value nested deeper than json.loads goes is as unreadable as any
        // other: the peer's data must not break the caller.
        return warn_if_caught(module, s.caught_decoding, s.decode_format, text.get()) ? PyDict_New() : nullptr;
    }
    const int is_dict = is_instance(decoded.get(), &PyDict_Type);
    return is_dict < 0 ? nullptr : is_dict ? decoded.release() : PyDict_New();
}

PyObject* decode_impl(PyObject* module, PyObject* const* args) {
    const State& s = state(module);
    if (args[0] == Py_None) {
        return PyDict_New();
    }
    Items entries(args[0]);
    while (Ref entry = entries.next()) {
        Ref key, value;
        // try: key, value = entry / except (TypeError, ValueError): continue
        if (!unpack(s, entry.get(), key, value)) {
            if (!PyErr_ExceptionMatches(s.caught)) {
                return nullptr;
            }
            PyErr_Clear();
            continue;
        }
        Ref wanted = lookup(module, s.g_metadata_key);
        const int other = wanted ? not_equal(key.get(), wanted.get()) : -1;
        if (other <= 0) {
            return other < 0 ? nullptr : decode_value(module, std::move(value));
        }
    }
    return PyErr_Occurred() ? nullptr : PyDict_New();  // None, or no entry matched
}

FunctionDef functions[] = {
    {"encode_curriculum_metadata", "curriculum: 'Any'", "curriculum", "'Optional[Tuple[str, str]]'",
     "The (key, value) metadata pair for a curriculum dict, or None if there\n"
     "    is nothing worth sending (not a dict, empty, or not JSON-encodable).",
     native_method<encode_impl, 1>()},
    {"decode_curriculum_metadata", "metadata: 'Optional[Iterable[Any]]'", "metadata", "'Dict[str, Any]'",
     "The curriculum dict carried in a metadata sequence of (key, value)\n"
     "    pairs (a grpc.aio.Metadata iterates as such), or {} if absent or unreadable.",
     native_method<decode_impl, 1>()},
    {"sanitize_curriculum", "raw: 'Any'", "raw", "'Dict[str, Any]'",
     "Keep only a valid scenario_success_rate (0 < rate <= 1) and\n"
     "    scenario_success_window (int > 0); anything else is dropped with a warning\n"
     "    so the EpisodeManager's defaults apply for that field.",
     native_method<sanitize_impl, 1>()},
    {"check_curriculum", "raw: 'Any'", "raw", "'Tuple[Dict[str, Any], List[str]]'",
     "The valid thresholds of a compute_scenario_advancement() dict, and why\n"
     "    the rest is dropped, so `agent validate` can fail on it rather than\n"
     "    training silently using the defaults. None, and a key that is missing or\n"
     "    None, are the defaults.",
     native_method<check_impl, 1>()},
};

int curriculum_exec(PyObject* module) {
    State* s = state_of<State>(module);
    if (!intern_texts(*s, kTexts) || !start_namespace(module) || !import_modules(module, {"json"}) ||
        !import_names(module, "typing", {"Any", "Dict", "Iterable", "List", "Optional", "Tuple"})) {
        return -1;
    }
    // The leaf module itself, as sys.modules binds it under its dotted name.
    Ref logger_util = import_module("korvex_core.utils.logger");
    if (!set_global(module, "logger_util", logger_util.get())) {
        return -1;
    }
    Ref own_name = Ref::steal(PyModule_GetNameObject(module));
    Ref logger = own_name ? Ref::steal(PyObject_CallMethodOneArg(logger_util.get(), s->get_logger, own_name.get()))
                          : Ref();
    Ref metadata_key = logger ? Ref::steal(PyUnicode_FromString("korvex-curriculum")) : Ref();
    Ref keys = metadata_key ? Ref::steal(PyTuple_Pack(2, s->rate_key, s->window_key)) : Ref();
    if (!set_global(module, "logger", logger.get()) ||
        !set_global(module, "CURRICULUM_METADATA_KEY", metadata_key.get()) ||
        !set_global(module, "CURRICULUM_KEYS", keys.get())) {
        return -1;
    }
    if (!define_functions(module, functions, s->builtins)) {
        return -1;
    }
    const bool made = (s->zero = PyLong_FromLong(0)) && (s->one = PyLong_FromLong(1)) &&
                      (s->numbers = PyTuple_Pack(2, &PyLong_Type, &PyFloat_Type)) &&
                      (s->errors_kwnames = PyTuple_Pack(1, s->errors)) &&
                      (s->caught = PyTuple_Pack(2, PyExc_TypeError, PyExc_ValueError)) &&
                      (s->caught_decoding = PyTuple_Pack(3, PyExc_TypeError, PyExc_ValueError, PyExc_RecursionError));
    return made && (s->unpack = define_helper(module, s->builtins, "unpack", kUnpackSource).release()) ? 0 : -1;
}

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
    sizeof(State), nullptr, module_slots<curriculum_exec>, curriculum_traverse, curriculum_clear, curriculum_free,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_curriculum() { return PyModuleDef_Init(&korvex::curriculum_module); }
