// korvex_core.networking.remote_agent.curriculum: a remote teacher's
// compute_scenario_advancement() thresholds, carried as one gRPC
// trailing-metadata entry, and their checking.
//
// Nothing here raises for bad content: a rejected field becomes an issue
// text or a logged warning, and the receiving side keeps its default.  Each
// step is the interpreter's own operation (iteration, isinstance(), repr(),
// comparisons, method calls), and every module-level name is looked up at
// each use, so rebinding a module attribute governs the next call.
//
// User code (a key's __eq__ or __repr__, a logger) can reach any container
// made here through the gc module, so a container is only ever read through
// an iterator or the abstract API, never by an index or size kept across a
// call.

#include "korvex_native.hpp"

namespace korvex {
namespace {

struct State {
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
    // texts
    PyObject* rate_key;
    PyObject* window_key;
    PyObject* utf_8;
    PyObject* replace;
    PyObject* comma;
    PyObject* and_;
    PyObject* sanitize_format;
    PyObject* encode_format;
    PyObject* decode_format;
    PyObject* oversized_format;
    // objects
    PyObject* zero;
    PyObject* one;
    PyObject* numbers;          // (int, float)
    PyObject* errors_kwnames;   // ("errors",)
    PyObject* caught;           // (TypeError, ValueError)
    PyObject* caught_decoding;  // (TypeError, ValueError, RecursionError)
    PyObject* builtins;         // the __builtins__ of the module's functions
    PyObject* unpack;           // the helper that unpacks a pair
};

constexpr NameText<State> kTexts[] = {
    {&State::g_json, "json"},
    {&State::g_logger, "logger"},
    {&State::g_metadata_key, "CURRICULUM_METADATA_KEY"},
    {&State::g_keys, "CURRICULUM_KEYS"},
    {&State::g_check, "check_curriculum"},
    {&State::get, "get"},
    {&State::warning, "warning"},
    {&State::dumps, "dumps"},
    {&State::loads, "loads"},
    {&State::decode, "decode"},
    {&State::errors, "errors"},
    {&State::get_logger, "get_logger"},
    {&State::rate_key, "scenario_success_rate"},
    {&State::window_key, "scenario_success_window"},
    {&State::utf_8, "utf-8"},
    {&State::replace, "replace"},
    {&State::comma, ", "},
    {&State::and_, " and "},
    {&State::sanitize_format, "[RemoteAgent] Ignoring compute_scenario_advancement(): %s"},
    {&State::encode_format, "[RemoteAgent] Ignoring non-JSON compute_scenario_advancement()=%r: %s"},
    {&State::decode_format, "[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s"},
    {&State::oversized_format, "[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d"},
};

constexpr PyObject* State::*kObjects[] = {&State::zero,   &State::one,          &State::numbers,
                                           &State::errors_kwnames, &State::caught, &State::caught_decoding,
                                           &State::builtins, &State::unpack};

const State& state(PyObject* module) { return *state_of<State>(module); }

int curriculum_traverse(PyObject* module, visitproc visit, void* arg) {
    State* s = state_of<State>(module);
    return s != nullptr ? visit_names(*s, kTexts, kObjects, visit, arg) : 0;
}

int curriculum_clear(PyObject* module) {
    State* s = state_of<State>(module);
    if (s != nullptr) {
        clear_names(*s, kTexts, kObjects);
    }
    return 0;
}

void curriculum_free(void* module) { curriculum_clear(static_cast<PyObject*>(module)); }

// `first, second = pair`, the statement itself, so that every rule and
// message of unpacking is the running interpreter's.
constexpr const char kUnpackSource[] =
    "def unpack(pair):\n"
    "    first, second = pair\n"
    "    return first, second\n";

// ---------------------------------------------------------------------------
// Host operations

// A module-level name, found as the module's functions find one: in the
// namespace, then in their builtins.  Where neither holds it, the name is
// evaluated against those builtins, so the interpreter raises its own
// NameError (or finds what a builtins object that is not a dict holds).
Ref lookup(PyObject* module, PyObject* name) {
    const State& s = state(module);
    Ref found;
    if (dict_get(PyModule_GetDict(module), name, found) != 0 ||
        (PyDict_CheckExact(s.builtins) && dict_get(s.builtins, name, found) != 0)) {
        return found;
    }
    const char* text = PyUnicode_AsUTF8(name);
    Ref globals = text != nullptr ? Ref::steal(PyDict_New()) : Ref();
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", s.builtins) < 0) {
        return {};
    }
    return Ref::steal(PyRun_String(text, Py_eval_input, globals.get(), globals.get()));
}

// bool(result) of a comparison's result, taking it: 1, 0, or -1.
int truth(Ref result) { return result ? PyObject_IsTrue(result.get()) : -1; }

// not isinstance(obj, type): 1, 0, or -1.
int not_instance(PyObject* obj, PyTypeObject* type) {
    const int is = PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(type));
    return is < 0 ? -1 : !is;
}

// logger.warning(format, first[, second]) through the module's current logger.
bool warn(PyObject* module, PyObject* format, PyObject* first, PyObject* second = nullptr) {
    Ref logger = lookup(module, state(module).g_logger);
    PyObject* args[] = {logger.get(), format, first, second};
    const size_t nargs = second != nullptr ? 4 : 3;
    return logger && Ref::steal(PyObject_VectorcallMethod(state(module).warning, args, nargs, nullptr));
}

// `except <caught> as exc: logger.warning(format, subject, exc)`, called with
// an exception set.  The warning is logged while exc is being handled, so
// whatever the logger raises has exc as its context.  True when caught and
// logged; false with an exception set otherwise.
bool warn_if_caught(PyObject* module, PyObject* caught, PyObject* format, PyObject* subject) {
    Handling handling;
    if (!handling.matches(caught)) {
        return handling.reraise();
    }
    return warn(module, format, subject, handling.error());
}

// `first, second = pair`: false with the exception set when it does not
// unpack.  The statement is run by the helper compiled at execution, except
// for an exact tuple or list of two, whose items the interpreter itself reads
// directly, as here.
bool unpack(const State& s, PyObject* pair, Ref& first, Ref& second) {
    if ((PyTuple_CheckExact(pair) || PyList_CheckExact(pair)) && Py_SIZE(pair) == 2) {
        PyObject* const* items = PyTuple_Check(pair) ? &PyTuple_GET_ITEM(pair, 0) : &PyList_GET_ITEM(pair, 0);
        first = Ref::borrow(items[0]);
        second = Ref::borrow(items[1]);
        return true;
    }
    Ref both = Ref::steal(PyObject_CallOneArg(s.unpack, pair));
    if (!both) {
        return false;
    }
    if (!PyTuple_CheckExact(both.get()) || PyTuple_GET_SIZE(both.get()) != 2) {
        PyErr_SetString(PyExc_SystemError, "the unpacking helper returned no pair");
        return false;
    }
    return unpack(s, both.get(), first, second);
}

// ---------------------------------------------------------------------------
// check_curriculum and sanitize_curriculum

// "unknown key(s) <reprs>, expected <CURRICULUM_KEYS joined by ' and '>".
// The plural is decided before any repr runs, and the list is walked by its
// iterator, so a repr that changes the list changes what is named.
Ref unknown_keys_issue(PyObject* module, PyObject* unknown) {
    const State& s = state(module);
    const char* plural = PyList_GET_SIZE(unknown) > 1 ? "s" : "";
    Ref reprs = Ref::steal(PyList_New(0));
    Ref keys = reprs ? Ref::steal(PyObject_GetIter(unknown)) : Ref();
    if (!keys) {
        return {};
    }
    while (Ref key = Ref::steal(PyIter_Next(keys.get()))) {
        Ref repr = Ref::steal(PyObject_Repr(key.get()));
        if (!repr || PyList_Append(reprs.get(), repr.get()) < 0) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    Ref named = Ref::steal(PyUnicode_Join(s.comma, reprs.get()));
    Ref expected_keys = named ? lookup(module, s.g_keys) : Ref();
    Ref expected = expected_keys ? Ref::steal(PyUnicode_Join(s.and_, expected_keys.get())) : Ref();
    return expected ? Ref::steal(PyUnicode_FromFormat("unknown key%s %U, expected %U", plural, named.get(),
                                                      expected.get()))
                    : Ref();
}

// isinstance(rate, (int, float)) and not isinstance(rate, bool)
// and 0 < rate <= 1: 1, 0, or -1.
int rate_is_valid(const State& s, PyObject* rate) {
    int valid = PyObject_IsInstance(rate, s.numbers);
    if (valid > 0) {
        valid = not_instance(rate, &PyBool_Type);
    }
    if (valid > 0) {
        valid = truth(Ref::steal(PyObject_RichCompare(s.zero, rate, Py_LT)));
    }
    if (valid > 0) {
        valid = truth(Ref::steal(PyObject_RichCompare(rate, s.one, Py_LE)));
    }
    return valid;
}

// not isinstance(window, bool) and isinstance(window, int) and window > 0:
// 1, 0, or -1.
int window_is_valid(const State& s, PyObject* window) {
    int valid = not_instance(window, &PyBool_Type);
    if (valid > 0) {
        valid = PyObject_IsInstance(window, reinterpret_cast<PyObject*>(&PyLong_Type));
    }
    if (valid > 0) {
        valid = truth(Ref::steal(PyObject_RichCompare(window, s.zero, Py_GT)));
    }
    return valid;
}

// Appends `issue`, taking it; false on error (an empty issue included).
bool add_issue(PyObject* issues, Ref issue) { return issue && PyList_Append(issues, issue.get()) == 0; }

// The checks of a dict: the unknown keys, then the rate, then the window.
bool check_dict(PyObject* module, PyObject* raw, PyObject* curriculum, PyObject* issues) {
    const State& s = state(module);
    Ref keys = Ref::steal(PyObject_GetIter(raw));
    if (!keys) {
        return false;
    }
    Ref unknown;  // made with the first unknown key
    while (Ref key = Ref::steal(PyIter_Next(keys.get()))) {
        Ref known_keys = lookup(module, s.g_keys);
        const int known = known_keys ? PySequence_Contains(known_keys.get(), key.get()) : -1;
        if (known < 0 || (!known && !unknown && !(unknown = Ref::steal(PyList_New(0))))) {
            return false;
        }
        if (!known && PyList_Append(unknown.get(), key.get()) < 0) {
            return false;
        }
    }
    if (PyErr_Occurred() || (unknown && PyList_GET_SIZE(unknown.get()) > 0 &&
                             !add_issue(issues, unknown_keys_issue(module, unknown.get())))) {
        return false;
    }
    for (PyObject* field : {s.rate_key, s.window_key}) {
        const bool is_rate = field == s.rate_key;
        Ref value = Ref::steal(PyObject_CallMethodOneArg(raw, s.get, field));
        const int valid = !value ? -1 : is_rate ? rate_is_valid(s, value.get()) : window_is_valid(s, value.get());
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
                                                  : "scenario_success_window should be an int > 0, got %R",
                                          value.get())))) {
            return false;
        }
    }
    return true;
}

PyObject* check_impl(PyObject* module, PyObject* const* args) {
    PyObject* raw = args[0];
    Ref curriculum = Ref::steal(PyDict_New());
    Ref issues = curriculum ? Ref::steal(PyList_New(0)) : Ref();
    if (!issues) {
        return nullptr;
    }
    if (raw != Py_None) {
        const int is_dict = PyObject_IsInstance(raw, reinterpret_cast<PyObject*>(&PyDict_Type));
        if (is_dict < 0) {
            return nullptr;
        }
        if (is_dict ? !check_dict(module, raw, curriculum.get(), issues.get())
                    : !add_issue(issues.get(), Ref::steal(PyUnicode_FromFormat("should return a dict, got %R", raw)))) {
            return nullptr;
        }
    }
    return PyTuple_Pack(2, curriculum.get(), issues.get());
}

PyObject* sanitize_impl(PyObject* module, PyObject* const* args) {
    const State& s = state(module);
    Ref check = lookup(module, s.g_check);
    Ref verdict = check ? Ref::steal(PyObject_CallOneArg(check.get(), args[0])) : Ref();
    Ref curriculum;
    Ref listed;
    if (!verdict || !unpack(s, verdict.get(), curriculum, listed)) {
        return nullptr;
    }
    Ref issues = Ref::steal(PyObject_GetIter(listed.get()));
    if (!issues) {
        return nullptr;
    }
    while (Ref issue = Ref::steal(PyIter_Next(issues.get()))) {
        if (!warn(module, s.sanitize_format, issue.get())) {
            return nullptr;
        }
    }
    return PyErr_Occurred() ? nullptr : curriculum.release();
}

// ---------------------------------------------------------------------------
// The trailing-metadata codec

// The longest value sent, in bytes.  gRPC's default budget for all the
// metadata of a response is 8 KiB (a soft limit; 16 KiB is the hard one), and
// a response over it fails as a whole, so a value longer than this is not
// sent: the receiver keeps its defaults, as with a peer that sends nothing.
constexpr Py_ssize_t max_value_bytes = 4096;

// The bytes `value` takes on the wire: a bytes object's length, or a str's
// length in UTF-8 (a lone surrogate counts the three bytes it would take).
// Anything else (only a rebound json.dumps makes one) is not measured: 0.
// -1 on error.
Py_ssize_t wire_size(PyObject* value) {
    if (PyBytes_Check(value)) {
        return PyBytes_GET_SIZE(value);
    }
    if (!PyUnicode_Check(value)) {
        return 0;
    }
    if (PyUnicode_IS_ASCII(value)) {
        return PyUnicode_GET_LENGTH(value);
    }
    Ref encoded = Ref::steal(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
    return encoded ? PyBytes_GET_SIZE(encoded.get()) : -1;
}

PyObject* encode_impl(PyObject* module, PyObject* const* args) {
    const State& s = state(module);
    PyObject* curriculum = args[0];
    const int is_dict = PyObject_IsInstance(curriculum, reinterpret_cast<PyObject*>(&PyDict_Type));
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
    if (size < 0) {
        return nullptr;
    }
    if (size <= max_value_bytes) {
        return PyTuple_Pack(2, key.get(), text.get());
    }
    Ref length = Ref::steal(PyLong_FromSsize_t(size));
    Ref limit = length ? Ref::steal(PyLong_FromSsize_t(max_value_bytes)) : Ref();
    return limit && warn(module, s.oversized_format, length.get(), limit.get()) ? Py_NewRef(Py_None) : nullptr;
}

// The curriculum carried by the first entry whose key matches, or {}.
PyObject* decode_value(PyObject* module, Ref value) {
    const State& s = state(module);
    const int is_bytes = PyObject_IsInstance(value.get(), reinterpret_cast<PyObject*>(&PyBytes_Type));
    if (is_bytes < 0) {
        return nullptr;
    }
    if (is_bytes) {
        PyObject* call[] = {value.get(), s.utf_8, s.replace};
        value = Ref::steal(PyObject_VectorcallMethod(s.decode, call, 2, s.errors_kwnames));
        if (!value) {
            return nullptr;
        }
    }
    Ref json = lookup(module, s.g_json);
    PyObject* call[] = {json.get(), value.get()};
    Ref decoded = json ? Ref::steal(PyObject_VectorcallMethod(s.loads, call, 2, nullptr)) : Ref();
    if (!decoded) {
        // A value nested deeper than json.loads goes is as unreadable as
        // any other: the peer's data must not break the caller.
        return warn_if_caught(module, s.caught_decoding, s.decode_format, value.get()) ? PyDict_New() : nullptr;
    }
    const int is_dict = PyObject_IsInstance(decoded.get(), reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is_dict < 0) {
        return nullptr;
    }
    return is_dict ? decoded.release() : PyDict_New();
}

PyObject* decode_impl(PyObject* module, PyObject* const* args) {
    const State& s = state(module);
    if (args[0] == Py_None) {
        return PyDict_New();
    }
    Ref entries = Ref::steal(PyObject_GetIter(args[0]));
    if (!entries) {
        return nullptr;
    }
    while (Ref entry = Ref::steal(PyIter_Next(entries.get()))) {
        Ref key;
        Ref value;
        // `try: key, value = entry  except (TypeError, ValueError): continue`
        if (!unpack(s, entry.get(), key, value)) {
            if (!PyErr_ExceptionMatches(s.caught)) {
                return nullptr;
            }
            PyErr_Clear();
            continue;
        }
        Ref wanted = lookup(module, s.g_metadata_key);
        const int other = wanted ? truth(Ref::steal(PyObject_RichCompare(key.get(), wanted.get(), Py_NE))) : -1;
        if (other < 0) {
            return nullptr;
        }
        if (!other) {
            return decode_value(module, std::move(value));
        }
    }
    return PyErr_Occurred() ? nullptr : PyDict_New();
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

// The objects of the state that are not interned texts.
bool init_objects(State& s, PyObject* module_name) {
    s.zero = PyLong_FromLong(0);
    s.one = PyLong_FromLong(1);
    s.numbers = PyTuple_Pack(2, &PyLong_Type, &PyFloat_Type);
    s.errors_kwnames = PyTuple_Pack(1, s.errors);
    s.caught = PyTuple_Pack(2, PyExc_TypeError, PyExc_ValueError);
    s.caught_decoding = PyTuple_Pack(3, PyExc_TypeError, PyExc_ValueError, PyExc_RecursionError);
    if (s.zero == nullptr || s.one == nullptr || s.numbers == nullptr || s.errors_kwnames == nullptr ||
        s.caught == nullptr || s.caught_decoding == nullptr) {
        return false;
    }
    // The unpacking helper, in a namespace of its own (nothing else in it
    // looks anything up), with its source where tracebacks find it.
    Ref filename = Ref::steal(PyUnicode_FromFormat("<%U.unpack>", module_name));
    Ref code = filename ? Ref::steal(Py_CompileStringObject(kUnpackSource, filename.get(), Py_file_input,
                                                            nullptr, -1))
                        : Ref();
    Ref ns = code ? Ref::steal(PyDict_New()) : Ref();
    if (!ns || PyDict_SetItemString(ns.get(), "__builtins__", s.builtins) < 0 ||
        PyDict_SetItemString(ns.get(), "__name__", module_name) < 0 ||
        !Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()))) {
        return false;
    }
    // Nothing but the definition has run in `ns`.
    s.unpack = Py_XNewRef(PyDict_GetItemString(ns.get(), "unpack"));
    if (s.unpack == nullptr) {
        PyErr_SetString(PyExc_SystemError, "unpacking helper missing");
        return false;
    }
    return register_source(filename.get(), kUnpackSource);
}

int curriculum_exec(PyObject* module) {
    State* s = state_of<State>(module);
    if (!intern_texts(*s, kTexts) || !start_namespace(module) || !import_modules(module, {"json"}) ||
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
    Ref logger = own_name ? Ref::steal(PyObject_CallMethodOneArg(logger_util.get(), s->get_logger, own_name.get()))
                          : Ref();
    Ref metadata_key = logger ? Ref::steal(PyUnicode_FromString("korvex-curriculum")) : Ref();
    Ref keys = metadata_key ? Ref::steal(PyTuple_Pack(2, s->rate_key, s->window_key)) : Ref();
    if (!set_global(module, "logger", logger.get()) ||
        !set_global(module, "CURRICULUM_METADATA_KEY", metadata_key.get()) ||
        !set_global(module, "CURRICULUM_KEYS", keys.get())) {
        return -1;
    }
    for (FunctionDef& def : functions) {
        Ref made = make_function(module, def);
        if (!set_global(module, def.name, made.get())) {
            return -1;
        }
        if (s->builtins == nullptr && !(s->builtins = builtins_of(made.get()).release())) {
            return -1;
        }
    }
    return init_objects(*s, own_name.get()) ? 0 : -1;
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
    sizeof(State),
    nullptr,
    curriculum_slots,
    curriculum_traverse,
    curriculum_clear,
    curriculum_free,
};

}  // namespace
}  // namespace korvex

PyMODINIT_FUNC PyInit_curriculum() { return PyModuleDef_Init(&korvex::curriculum_module); }
