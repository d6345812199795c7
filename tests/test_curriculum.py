import collections
import gc
import collections.abc
import inspect
import json
import math
import re
import sys
import types

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvex_core.networking.remote_agent import curriculum

NAME = "korvex_core.networking.remote_agent.curriculum"
LOGGER_MODULE = "korvex_core.utils.logger"
KEY = "korvex-curriculum"
RATE = "scenario_success_rate"
WINDOW = "scenario_success_window"
EXPECTED = ", expected scenario_success_rate and scenario_success_window"
BAD_RATE = "scenario_success_rate should be a number with 0 < rate <= 1, got "
BAD_WINDOW = "scenario_success_window should be an int > 0, got "
SANITIZE_FORMAT = "[RemoteAgent] Ignoring compute_scenario_advancement(): %s"
ENCODE_FORMAT = "[RemoteAgent] Ignoring non-JSON compute_scenario_advancement()=%r: %s"
DECODE_FORMAT = "[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s"
OVERSIZED_FORMAT = "[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d"
LIMIT = 4096  # the longest value sent, in bytes
VALID = {RATE: 0.8, WINDOW: 50}
TEXT = '{"scenario_success_rate": 0.8, "scenario_success_window": 50}'


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def warning(self, *args, **kwargs):
        assert not kwargs
        self.calls.append(args)


class NullLogger:
    def warning(self, *args):
        pass


class Boom(Exception):
    pass


@pytest.fixture
def cur(fresh_module):
    """A module of its own (rebinding its names touches no other test), with a recording logger."""
    module = fresh_module(NAME)
    module.logger = RecordingLogger()
    return module


# ---------------------------------------------------------------------------
# The module surface

FUNCTIONS = {
    "encode_curriculum_metadata": (
        "curriculum",
        "Any",
        "Optional[Tuple[str, str]]",
        "The (key, value) metadata pair for a curriculum dict, or None if there\n"
        "    is nothing worth sending (not a dict, empty, or not JSON-encodable).",
    ),
    "decode_curriculum_metadata": (
        "metadata",
        "Optional[Iterable[Any]]",
        "Dict[str, Any]",
        "The curriculum dict carried in a metadata sequence of (key, value)\n"
        "    pairs (a grpc.aio.Metadata iterates as such), or {} if absent or unreadable.",
    ),
    "sanitize_curriculum": (
        "raw",
        "Any",
        "Dict[str, Any]",
        "Keep only a valid scenario_success_rate (0 < rate <= 1) and\n"
        "    scenario_success_window (int > 0); anything else is dropped with a warning\n"
        "    so the EpisodeManager's defaults apply for that field.",
    ),
    "check_curriculum": (
        "raw",
        "Any",
        "Tuple[Dict[str, Any], List[str]]",
        "The valid thresholds of a compute_scenario_advancement() dict, and why\n"
        "    the rest is dropped, so `agent validate` can fail on it rather than\n"
        "    training silently using the defaults. None, and a key that is missing or\n"
        "    None, are the defaults.",
    ),
}


def test_namespace_in_order():
    import typing

    from korvex_core.utils import logger as logger_module

    names = [name for name in vars(curriculum) if not name.startswith("__")]
    assert names == [
        "json", "Any", "Dict", "Iterable", "List", "Optional", "Tuple", "logger_util", "logger",
        "CURRICULUM_METADATA_KEY", "CURRICULUM_KEYS", *FUNCTIONS,
    ]
    assert curriculum.json is json
    assert [curriculum.Any, curriculum.Tuple, curriculum.Iterable] == [typing.Any, typing.Tuple, typing.Iterable]
    assert curriculum.logger_util is logger_module
    assert curriculum.logger is logger_module.get_logger(NAME)
    assert "__builtins__" in vars(curriculum)


def test_module_identity_and_constants():
    assert curriculum.__name__ == NAME
    assert curriculum.__doc__ == (
        "Carries a remote teacher's compute_scenario_advancement() thresholds over\n"
        "the existing wire without a new RPC.\n"
        "\n"
        "The isolation server attaches the dict as gRPC trailing metadata on the\n"
        "filtered_sensor_space response; the client reads it back from the same call.\n"
        "Neither side has to change the proto, and a client or server that predates\n"
        "this simply never sees the key (old clients ignore unknown metadata, old\n"
        "servers send none), in which case the EpisodeManager keeps its defaults.\n"
    )
    assert curriculum.CURRICULUM_METADATA_KEY == KEY
    assert type(curriculum.CURRICULUM_KEYS) is tuple
    assert curriculum.CURRICULUM_KEYS == (RATE, WINDOW)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_surface(name):
    param, annotation, returns, doc = FUNCTIONS[name]
    function = getattr(curriculum, name)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, NAME)
    assert function.__doc__ == doc
    assert function.__annotations__ == {param: annotation, "return": returns}
    assert list(function.__annotations__) == [param, "return"]
    assert function.__defaults__ is None and function.__kwdefaults__ is None
    assert str(inspect.signature(function)) == f"({param}: {annotation!r}) -> {returns!r}"


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), (({}, {}), {}), ((), {"other": {}}), (({},), {"raw": {}, "metadata": {}, "curriculum": {}})],
)
def test_wrong_call_shape_is_a_type_error(name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(curriculum, name)(*args, **kwargs)


def test_argument_by_keyword():
    assert curriculum.check_curriculum(raw={}) == ({}, [])
    assert curriculum.sanitize_curriculum(raw=VALID) == VALID
    assert curriculum.decode_curriculum_metadata(metadata=None) == {}
    assert curriculum.encode_curriculum_metadata(curriculum=VALID) == (KEY, TEXT)


# ---------------------------------------------------------------------------
# Import

@pytest.fixture
def recording_logger_module(monkeypatch):
    made = RecordingLogger()
    calls = []

    def get_logger(*args, **kwargs):
        calls.append((args, kwargs))
        return made

    module = types.ModuleType(LOGGER_MODULE)
    module.get_logger = get_logger
    module.calls = calls
    module.made = made
    monkeypatch.setitem(sys.modules, LOGGER_MODULE, module)
    return module


def test_import_makes_the_logger_once_from_the_logger_module(recording_logger_module, fresh_module):
    module = fresh_module(NAME)
    assert recording_logger_module.calls == [((NAME,), {})]
    assert module.logger_util is recording_logger_module
    assert module.logger is recording_logger_module.made
    assert recording_logger_module.made.calls == []


def test_import_reads_its_own_name_for_the_logger(recording_logger_module):
    # The module's own __name__ as its namespace holds it during execution.
    import importlib.util

    spec = importlib.util.find_spec(NAME)
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "renamed"
    spec.loader.exec_module(module)
    assert recording_logger_module.calls == [(("renamed",), {})]


def test_import_fails_without_the_logger_module(monkeypatch, fresh_module):
    monkeypatch.setitem(sys.modules, LOGGER_MODULE, None)
    with pytest.raises(ImportError):
        fresh_module(NAME)


def test_import_fails_when_get_logger_raises(recording_logger_module, fresh_module):
    boom = Boom()

    def get_logger(name):
        raise boom

    recording_logger_module.get_logger = get_logger
    with pytest.raises(Boom) as caught:
        fresh_module(NAME)
    assert caught.value is boom


def test_fresh_module_is_a_new_module_with_its_own_namespace(fresh_module):
    module = fresh_module(NAME)
    assert module is not curriculum
    assert module.check_curriculum is not curriculum.check_curriculum
    assert module.check_curriculum.__globals__ is vars(module)


# ---------------------------------------------------------------------------
# check_curriculum

class IntSub(int):
    pass


class FloatSub(float):
    pass


class Mapping(collections.abc.Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def __repr__(self):
        return "Mapping()"


BIG = 10**30
NAN = float("nan")

CHECK_CASES = [
    (None, {}, []),
    ([0.5], {}, ["should return a dict, got [0.5]"]),
    ("fast", {}, ["should return a dict, got 'fast'"]),
    (Mapping(), {}, ["should return a dict, got Mapping()"]),
    ({}, {}, []),
    ({WINDOW: 20, RATE: 0.8}, {RATE: 0.8, WINDOW: 20}, []),
    ({RATE: 1}, {RATE: 1.0}, []),
    ({RATE: None, WINDOW: None}, {}, []),
    ({RATE: 0}, {}, [BAD_RATE + "0"]),
    ({RATE: -0.5}, {}, [BAD_RATE + "-0.5"]),
    ({RATE: 1.5}, {}, [BAD_RATE + "1.5"]),
    ({RATE: 2}, {}, [BAD_RATE + "2"]),
    ({RATE: True}, {}, [BAD_RATE + "True"]),
    ({RATE: "0.5"}, {}, [BAD_RATE + "'0.5'"]),
    ({RATE: NAN}, {}, [BAD_RATE + "nan"]),
    ({RATE: math.inf}, {}, [BAD_RATE + "inf"]),
    ({RATE: 0.0}, {}, [BAD_RATE + "0.0"]),
    ({RATE: -0.0}, {}, [BAD_RATE + "-0.0"]),
    ({RATE: 1 + 1j}, {}, [BAD_RATE + "(1+1j)"]),
    ({RATE: BIG}, {}, [BAD_RATE + str(BIG)]),
    ({RATE: -BIG}, {}, [BAD_RATE + str(-BIG)]),
    ({RATE: 2**64 + 1}, {}, [BAD_RATE + str(2**64 + 1)]),
    ({RATE: IntSub(1)}, {RATE: 1.0}, []),
    ({RATE: FloatSub(0.5)}, {RATE: 0.5}, []),
    ({RATE: IntSub(3)}, {}, [BAD_RATE + "3"]),
    ({WINDOW: 1}, {WINDOW: 1}, []),
    ({WINDOW: BIG}, {WINDOW: BIG}, []),
    ({WINDOW: 2**63}, {WINDOW: 2**63}, []),
    ({WINDOW: -(2**63) - 1}, {}, [BAD_WINDOW + str(-(2**63) - 1)]),
    ({WINDOW: 0}, {}, [BAD_WINDOW + "0"]),
    ({WINDOW: -3}, {}, [BAD_WINDOW + "-3"]),
    ({WINDOW: -BIG}, {}, [BAD_WINDOW + str(-BIG)]),
    ({WINDOW: 5.0}, {}, [BAD_WINDOW + "5.0"]),
    ({WINDOW: "5"}, {}, [BAD_WINDOW + "'5'"]),
    ({WINDOW: True}, {}, [BAD_WINDOW + "True"]),
    ({WINDOW: False}, {}, [BAD_WINDOW + "False"]),
    ({WINDOW: IntSub(4)}, {WINDOW: 4}, []),
    ({"alpha": 1}, {}, ["unknown key 'alpha'" + EXPECTED]),
    ({"alpha": None}, {}, ["unknown key 'alpha'" + EXPECTED]),
    ({"Scenario_success_rate": 0.5}, {}, ["unknown key 'Scenario_success_rate'" + EXPECTED]),
    ({"alpha": 1, "beta": 2, RATE: 0.25}, {RATE: 0.25}, ["unknown keys 'alpha', 'beta'" + EXPECTED]),
    (
        {"beta": 1, 7: 2, "alpha": 3, RATE: 3, WINDOW: 2.5},
        {},
        ["unknown keys 'beta', 7, 'alpha'" + EXPECTED, BAD_RATE + "3", BAD_WINDOW + "2.5"],
    ),
    ({RATE: 0.5, WINDOW: "ten"}, {RATE: 0.5}, [BAD_WINDOW + "'ten'"]),
]


@pytest.mark.parametrize("raw, kept, issues", CHECK_CASES)
def test_check(cur, raw, kept, issues):
    result = cur.check_curriculum(raw)
    assert type(result) is tuple and len(result) == 2
    assert result == (kept, issues)
    assert list(result[0]) == list(kept)
    if RATE in kept:
        assert type(result[0][RATE]) is float
    assert cur.logger.calls == []


@pytest.mark.parametrize("raw, kept, issues", CHECK_CASES)
def test_sanitize_logs_each_issue(cur, raw, kept, issues):
    assert cur.sanitize_curriculum(raw) == kept
    assert cur.logger.calls == [(SANITIZE_FORMAT, issue) for issue in issues]


def test_values_kept_as_given_or_made_plain_float():
    rate, window = 0.25 + 0.0, BIG + 1
    kept, _ = curriculum.check_curriculum({RATE: rate, WINDOW: window})
    assert kept[RATE] is rate and kept[WINDOW] is window
    sub = IntSub(7)
    kept, _ = curriculum.check_curriculum({RATE: FloatSub(0.5), WINDOW: sub})
    assert type(kept[RATE]) is float and kept[WINDOW] is sub


def test_new_containers_and_input_untouched():
    raw = {"alpha": 1, RATE: 2, WINDOW: 3}
    copy = dict(raw)
    first = curriculum.check_curriculum(raw)
    second = curriculum.check_curriculum(raw)
    assert raw == copy
    assert first == second and first[0] is not second[0] and first[1] is not second[1]
    none_first, none_second = curriculum.check_curriculum(None), curriculum.check_curriculum(None)
    assert none_first[0] is not none_second[0] and none_first[1] is not none_second[1]
    assert curriculum.sanitize_curriculum(VALID) is not VALID


def test_dict_subclass_uses_its_own_get_and_iteration():
    calls = []

    class Tracing(dict):
        def get(self, key, default=None):
            calls.append(("get", key))
            return {RATE: 0.5, WINDOW: 9}.get(key)

        def __iter__(self):
            calls.append(("iter",))
            return iter(["zeta", RATE])

    assert curriculum.check_curriculum(Tracing(ignored=1)) == (
        {RATE: 0.5, WINDOW: 9},
        ["unknown key 'zeta'" + EXPECTED],
    )
    assert calls == [("iter",), ("get", RATE), ("get", WINDOW)]


def test_instance_get_attribute_is_honoured():
    raw = type("Plain", (dict,), {})()
    raw.get = lambda key: {RATE: 1}.get(key)
    assert curriculum.check_curriculum(raw) == ({RATE: 1.0}, [])


def test_numeric_subclass_comparisons_are_the_hosts():
    seen = []

    class Traced(int):
        def __gt__(self, other):
            seen.append((">", other))
            return Flag(True)

        def __le__(self, other):
            seen.append(("<=", other))
            return Flag(False)

    class Flag:
        def __init__(self, value):
            self.value = value

        def __bool__(self):
            seen.append(("bool", self.value))
            return self.value

    kept, issues = curriculum.check_curriculum({RATE: Traced(5), WINDOW: Traced(5)})
    # 0 < rate is answered by the subclass as rate > 0 (reflected), then rate <= 1; the window is window > 0.
    assert seen == [(">", 0), ("bool", True), ("<=", 1), ("bool", False), (">", 0), ("bool", True)]
    assert kept == {WINDOW: 5} and issues == [BAD_RATE + "5"]


def test_class_claimed_through_dunder_class_counts_as_with_isinstance():
    class Pretender:
        __class__ = float

        def __gt__(self, other):
            return True

        def __le__(self, other):
            return True

        def __lt__(self, other):
            return False

        def __float__(self):
            return 0.5

    assert isinstance(Pretender(), float)
    assert curriculum.check_curriculum({RATE: Pretender()}) == ({RATE: 0.5}, [])


def counting_pretender(claimed):
    """A number-like object whose __class__ claims `claimed` and counts its reads."""

    class Pretender:
        reads = 0

        @property
        def __class__(self):
            type(self).reads += 1
            return claimed

        def __gt__(self, other):
            return True

        def __le__(self, other):
            return True

        def __float__(self):
            return 0.5

    return Pretender()


@pytest.mark.parametrize("claimed", [int, float, bool, str, type(None)])
@pytest.mark.parametrize("field", [RATE, WINDOW])
def test_dunder_class_read_as_often_as_by_the_plain_rules(claimed, field):
    native, python = counting_pretender(claimed), counting_pretender(claimed)
    (kept, issues), (expected_kept, expected_issues) = (
        curriculum.check_curriculum({field: native}), reference_check({field: python}))
    assert (list(kept), len(issues)) == (list(expected_kept), len(expected_issues))
    assert type(native).reads == type(python).reads > 0


# A plain Python rendering of the same rules, to compare against on generated inputs.
def reference_check(raw, keys=(RATE, WINDOW)):
    if raw is None:
        return {}, []
    if not isinstance(raw, dict):
        return {}, ["should return a dict, got " + repr(raw)]
    kept, issues = {}, []
    unknown = [key for key in raw if key not in keys]
    if unknown:
        issues.append(
            "unknown key" + ("s" if len(unknown) > 1 else "") + " " + ", ".join(map(repr, unknown))
            + ", expected " + " and ".join(keys)
        )
    rate = raw.get(RATE)
    if isinstance(rate, (int, float)) and not isinstance(rate, bool) and 0 < rate <= 1:
        kept[RATE] = float(rate)
    elif rate is not None:
        issues.append(BAD_RATE + repr(rate))
    window = raw.get(WINDOW)
    if not isinstance(window, bool) and isinstance(window, int) and window > 0:
        kept[WINDOW] = window
    elif window is not None:
        issues.append(BAD_WINDOW + repr(window))
    return kept, issues


values = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=3),
    st.integers().map(IntSub), st.floats().map(FloatSub), st.lists(st.integers(), max_size=2),
)
keys = st.one_of(st.sampled_from([RATE, WINDOW, "alpha", "Scenario_success_window", ""]), st.integers(), st.none())


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(keys, values, max_size=5))
def test_check_agrees_with_the_plain_rules(raw):
    assert curriculum.check_curriculum(raw) == reference_check(raw)


# ---------------------------------------------------------------------------
# encode_curriculum_metadata

class Sub(dict):
    pass


@pytest.mark.parametrize("value", [None, [("a", 1)], "text", {}, Sub(), 0, Mapping()])
def test_encode_nothing_worth_sending(cur, value):
    assert cur.encode_curriculum_metadata(value) is None
    assert cur.logger.calls == []


@pytest.mark.parametrize(
    "value, text",
    [
        (VALID, TEXT),
        ({"b": 1, "a": 2}, '{"b": 1, "a": 2}'),
        (Sub(x=[1, None]), '{"x": [1, null]}'),
        ({"name": "caf\u00e9\n"}, '{"name": "caf\\u00e9\\n"}'),
        ({1: math.inf, None: -math.inf, False: NAN}, '{"1": Infinity, "null": -Infinity, "false": NaN}'),
    ],
)
def test_encode(value, text):
    encoded = curriculum.encode_curriculum_metadata(value)
    assert type(encoded) is tuple and encoded == (KEY, text)
    assert encoded[1].isascii() and encoded[1].isprintable()


def test_encode_valid_text_layout():
    _, text = curriculum.encode_curriculum_metadata(VALID)
    assert len(text) == 61


def self_containing():
    value = {}
    value["self"] = value
    return value


@pytest.mark.parametrize(
    "value, error",
    [({"s": {1}}, TypeError), ({(1, 2): 3}, TypeError), (self_containing(), ValueError), ({"o": object()}, TypeError)],
)
def test_encode_not_json_warns_once_and_gives_none(cur, value, error):
    assert cur.encode_curriculum_metadata(value) is None
    [(fmt, subject, exc)] = cur.logger.calls
    assert fmt == ENCODE_FORMAT and subject is value and type(exc) is error
    assert exc.__traceback__ is not None


def nested(depth):
    top = current = {}
    for _ in range(depth):
        current["x"] = {}
        current = current["x"]
    return top


# Deeper than the interpreter lets the encoder go (its C recursion limit, on
# newer interpreters, is not sys.getrecursionlimit()).
TOO_DEEP = 100_000


def test_encode_too_deep_raises_recursion_error(cur):
    with pytest.raises(RecursionError):
        cur.encode_curriculum_metadata(nested(TOO_DEEP))
    assert cur.logger.calls == []


def test_encode_lets_errors_of_the_input_through(cur):
    boom = Boom()

    class Hostile(dict):
        def items(self):
            raise boom

        def __len__(self):
            return 1

    with pytest.raises(Boom) as caught:
        cur.encode_curriculum_metadata(Hostile(a=1))
    assert caught.value is boom

    class Falsy(dict):
        def __len__(self):
            raise boom

    with pytest.raises(Boom) as caught:
        cur.encode_curriculum_metadata(Falsy(a=1))
    assert caught.value is boom
    assert cur.logger.calls == []


@settings(max_examples=200, deadline=None)
@given(
    st.dictionaries(
        st.text(),
        st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False, allow_infinity=False),
                  st.text()),
        min_size=1,
    )
)
def test_round_trip(value):
    encoded = curriculum.encode_curriculum_metadata(value)
    if len(json.dumps(value)) > LIMIT:
        assert encoded is None
    else:
        assert curriculum.decode_curriculum_metadata([encoded]) == value


def padded(size):
    """A curriculum whose encoded value is `size` characters long."""
    value = {"pad": "x" * (size - len('{"pad": ""}'))}
    assert len(json.dumps(value)) == size
    return value


@pytest.mark.parametrize("size", [LIMIT - 1, LIMIT, LIMIT + 1, 3 * LIMIT])
def test_encode_sends_nothing_longer_than_the_limit(cur, size):
    value = padded(size)
    encoded = cur.encode_curriculum_metadata(value)
    if size <= LIMIT:
        assert encoded == (KEY, json.dumps(value)) and cur.logger.calls == []
    else:
        assert encoded is None
        [call] = cur.logger.calls
        assert call == (OVERSIZED_FORMAT, size, LIMIT) and [type(arg) for arg in call[1:]] == [int, int]


@pytest.mark.parametrize(
    "dumped, size",
    [
        ("\u00e9" * 2048, LIMIT),  # two bytes each in UTF-8
        ("\u00e9" * 2048 + "x", LIMIT + 1),
        ("\u20ac" * 1365 + "x", LIMIT),  # three bytes each
        ("\u20ac" * 1366, LIMIT + 2),
        ("\U0001f600" * 1024, LIMIT),  # four bytes each
        ("\U0001f600" * 1024 + "x", LIMIT + 1),
        ("\ud800" * 1366, LIMIT + 2),  # a lone surrogate counts the three bytes it would take
        (b"x" * LIMIT, LIMIT),
        (b"x" * (LIMIT + 1), LIMIT + 1),
        ("x" * (LIMIT + 1), LIMIT + 1),
        (["x" * (LIMIT + 1)], None),  # neither str nor bytes: not measured, passed on
    ],
)
def test_encode_limit_counts_the_bytes_on_the_wire(cur, dumped, size):
    cur.json = types.SimpleNamespace(dumps=lambda value: dumped)
    encoded = cur.encode_curriculum_metadata(VALID)
    if size is None or size <= LIMIT:
        assert encoded == (KEY, dumped) and encoded[1] is dumped and cur.logger.calls == []
    else:
        assert encoded is None and cur.logger.calls == [(OVERSIZED_FORMAT, size, LIMIT)]


# ---------------------------------------------------------------------------
# decode_curriculum_metadata

Pair = collections.namedtuple("Pair", "key value")


class Two:
    """Iterable yielding exactly two items, not a sequence."""

    def __init__(self, first, second):
        self.items = (first, second)

    def __iter__(self):
        return iter(self.items)


class KeyStr(str):
    pass


class Swapped(tuple):
    def __iter__(self):
        return iter((self[1], self[0]))


@pytest.mark.parametrize(
    "metadata, expected",
    [
        (None, {}),
        ([], {}),
        ((), {}),
        ([(KEY, TEXT)], VALID),
        ((("x-other", "1"), (KEY, TEXT)), VALID),
        ([None, (KEY,), (KEY, TEXT, "extra"), "k", 5, (KEY, TEXT)], VALID),
        (["ab", (KEY, TEXT)], VALID),
        ([Pair(KEY, TEXT)], VALID),
        ([[KEY, TEXT]], VALID),
        ([Two(KEY, TEXT)], VALID),
        ([Swapped((TEXT, KEY))], VALID),
        (iter([("a", "b"), (KEY, TEXT)]), VALID),
        ((entry for entry in [(KEY, TEXT)]), VALID),
        ([(KEY, TEXT.encode())], VALID),
        ([(KEY, b'{"name": "\xff\xfe"}')], {"name": "\ufffd\ufffd"}),
        ([(KEY, '{"alpha": 5, "scenario_success_rate": 7}')], {"alpha": 5, RATE: 7}),
        ([(KEY, TEXT), (KEY, '{"second": 1}')], VALID),
        ([(KEY.upper(), TEXT)], {}),
        ([(KEY.encode(), TEXT)], {}),
        ([("korvex_curriculum", TEXT)], {}),
        ({KEY: TEXT}, {}),
        ([(KEY, "[1, 2]")], {}),
        ([(KEY, "3")], {}),
        ([(KEY, '"text"')], {}),
        ([(KEY, "null")], {}),
        ([(KEY, "true")], {}),
        ([(KEY, bytearray(TEXT.encode()))], VALID),
        ([("korvex-curriculuX", "{}"), ("".join(["korvex-", "curriculum"]), TEXT)], VALID),
        ([(KeyStr("other"), "{}"), (KeyStr(KEY), TEXT)], VALID),
        ([("", "{}"), ("x" * 17, "{}"), (KEY + "\0", "{}"), ("k\u00e9" * 3, "{}")], {}),
    ],
)
def test_decode(cur, metadata, expected):
    assert cur.decode_curriculum_metadata(metadata) == expected
    assert cur.logger.calls == []


@pytest.mark.parametrize(
    "value, given_to_loads, error",
    [
        ("{not json", "{not json", ValueError),
        ("", "", ValueError),
        (None, None, TypeError),
        (5, 5, TypeError),
        (b"\xff{", "\ufffd{", ValueError),
    ],
)
def test_decode_unreadable_warns_once(cur, value, given_to_loads, error):
    assert cur.decode_curriculum_metadata([(KEY, value), (KEY, TEXT)]) == {}
    [(fmt, subject, exc)] = cur.logger.calls
    assert fmt == DECODE_FORMAT and subject == given_to_loads and isinstance(exc, error)


# Nested deeper than json.loads reads on any interpreter (its C recursion
# limit, on newer ones, is not sys.getrecursionlimit()).
TOO_DEEP_TEXT = "[" * 100_000 + "]" * 100_000


@pytest.mark.parametrize("value", [TOO_DEEP_TEXT, TOO_DEEP_TEXT.encode(), '{"a": ' + TOO_DEEP_TEXT + "}"])
def test_decode_too_deep_is_unreadable(cur, value):
    assert cur.decode_curriculum_metadata([(KEY, value)]) == {}
    [(fmt, subject, exc)] = cur.logger.calls
    assert fmt == DECODE_FORMAT and type(exc) is RecursionError and exc.__traceback__ is not None
    assert subject == (value.decode() if isinstance(value, bytes) else value)


def test_decode_returns_new_dicts_and_the_decoded_object(cur):
    assert cur.decode_curriculum_metadata(None) is not cur.decode_curriculum_metadata(None)
    assert cur.decode_curriculum_metadata([]) is not cur.decode_curriculum_metadata([])
    made = {"made": 1}
    cur.json = types.SimpleNamespace(loads=lambda value: made)
    assert cur.decode_curriculum_metadata([(KEY, TEXT)]) is made


def test_decode_of_non_iterable_is_the_hosts_type_error():
    with pytest.raises(TypeError, match="not iterable"):
        curriculum.decode_curriculum_metadata(5)


def test_decode_bytes_subclass_calls_its_decode():
    calls = []

    class Raw(bytes):
        def decode(self, *args, **kwargs):
            calls.append((args, kwargs))
            return TEXT

    assert curriculum.decode_curriculum_metadata([(KEY, Raw(b"ignored"))]) == VALID
    assert calls == [(("utf-8",), {"errors": "replace"})]


def test_unpacking_asks_for_a_third_item():
    asked = []

    class Counting:
        def __iter__(self):
            yield KEY
            yield TEXT
            asked.append("third")

    assert curriculum.decode_curriculum_metadata([Counting()]) == VALID
    assert asked == ["third"]


# ---------------------------------------------------------------------------
# Names read at each call

def test_rebound_logger_receives_the_warnings(cur):
    first, second = RecordingLogger(), RecordingLogger()
    cur.logger = first
    cur.sanitize_curriculum({"alpha": 1})
    cur.logger = second
    cur.sanitize_curriculum({"alpha": 1})
    cur.encode_curriculum_metadata({"s": {1}})
    cur.encode_curriculum_metadata(padded(LIMIT + 1))
    cur.decode_curriculum_metadata([(KEY, "{")])
    assert len(first.calls) == 1
    assert [call[0] for call in second.calls] == [SANITIZE_FORMAT, ENCODE_FORMAT, OVERSIZED_FORMAT, DECODE_FORMAT]


def test_rebound_json_is_called_with_one_positional_argument(cur):
    calls = []

    class FakeJson:
        @staticmethod
        def dumps(*args, **kwargs):
            calls.append(("dumps", args, kwargs))
            return "dumped"

        @staticmethod
        def loads(*args, **kwargs):
            calls.append(("loads", args, kwargs))
            return {"loaded": True}

    cur.json = FakeJson
    assert cur.encode_curriculum_metadata(VALID) == (KEY, "dumped")
    assert cur.decode_curriculum_metadata([(KEY, b"raw")]) == {"loaded": True}
    assert calls == [("dumps", (VALID,), {}), ("loads", ("raw",), {})]


def test_rebound_metadata_key(cur):
    cur.CURRICULUM_METADATA_KEY = "other-key"
    assert cur.encode_curriculum_metadata(VALID) == ("other-key", TEXT)
    assert cur.decode_curriculum_metadata([(KEY, TEXT)]) == {}
    assert cur.decode_curriculum_metadata([("other-key", TEXT)]) == VALID


def test_metadata_key_is_read_for_every_entry(cur):
    class Rebinding(str):
        """A key whose comparison rebinds the module constant."""

        def __ne__(self, other):
            cur.CURRICULUM_METADATA_KEY = "second"
            return True

        __hash__ = str.__hash__

    assert cur.decode_curriculum_metadata([(Rebinding("x"), "1"), ("second", TEXT)]) == VALID


class ChangingKey:
    """An entry's key whose first comparison changes the metadata list being walked."""

    def __init__(self, change):
        self.change = change
        self.metadata = None
        self.compared = 0

    def __ne__(self, other):
        self.compared += 1
        if self.compared == 1:
            self.change(self.metadata)
        return True


def python_decode(metadata):
    for entry in metadata:
        try:
            key, value = entry
        except (TypeError, ValueError):
            continue
        if key != KEY:
            continue
        return json.loads(value)  # objects only, in these cases
    return {}


@pytest.mark.parametrize(
    "change",
    [
        lambda m: m.append((KEY, TEXT)),
        lambda m: m.clear(),
        lambda m: m.insert(0, ("x", "y")),
        lambda m: m.pop(),
        lambda m: m.__setitem__(slice(None), [(KEY, '{"replaced": 1}')]),
        lambda m: m.extend([("x", "y")] * 3 + [(KEY, TEXT)]),
    ],
    ids=["append", "clear", "insert", "pop", "replace", "extend"],
)
def test_decode_walks_a_list_changed_meanwhile_as_its_iterator_does(cur, change):
    outcomes = []
    for decode in (cur.decode_curriculum_metadata, python_decode):
        key = ChangingKey(change)
        key.metadata = metadata = [("a", "b"), (key, "{}"), ("c", "d"), (KEY, '{"last": 1}')]
        outcomes.append((decode(metadata), key.compared, len(metadata)))
    assert outcomes[0] == outcomes[1]


def test_str_entry_unpacks_into_characters(cur):
    cur.CURRICULUM_METADATA_KEY = "a"
    assert cur.decode_curriculum_metadata(["ab"]) == {}
    [(fmt, subject, exc)] = cur.logger.calls
    assert subject == "b" and isinstance(exc, ValueError)


def replaced_code(_impl):
    def check_curriculum(raw):
        return {"code": _impl is not None}, ["from the new code"]

    return check_curriculum.__code__


@pytest.mark.parametrize(
    "change, kept, issue",
    [
        (lambda f: setattr(f, "__code__", replaced_code(None)), {"code": True}, "from the new code"),
        (lambda f: setattr(f.__closure__[0], "cell_contents", lambda raw: ({"cell": 1}, ["from the cell"])),
         {"cell": 1}, "from the cell"),
    ],
    ids=["code", "closure"],
)
def test_sanitize_calls_the_module_function_as_it_now_is(cur, change, kept, issue):
    # The same function object, still bound to the name, with what it runs changed.
    change(cur.check_curriculum)
    assert cur.sanitize_curriculum(VALID) == kept
    assert cur.logger.calls == [(SANITIZE_FORMAT, issue)]


def test_sanitize_of_the_module_function_ignores_its_other_attributes(cur):
    cur.check_curriculum.__defaults__ = ({"alpha": 1},)
    cur.check_curriculum.__kwdefaults__ = {"raw": None}
    assert cur.sanitize_curriculum(VALID) == VALID
    assert cur.logger.calls == []


def test_rebound_check_curriculum(cur):
    seen = []

    def check(raw):
        seen.append(raw)
        return [{"kept": 1}, ("first", "second")]

    cur.check_curriculum = check
    assert cur.sanitize_curriculum("anything") == {"kept": 1}
    assert seen == ["anything"]
    assert cur.logger.calls == [(SANITIZE_FORMAT, "first"), (SANITIZE_FORMAT, "second")]


class TupleSub(tuple):
    pass


def host_unpacking_error(verdict):
    """The exception `first, second = verdict` raises on this interpreter."""
    try:
        first, second = verdict
    except Exception as error:  # the interpreter's own type and message
        return error
    raise AssertionError(f"{verdict!r} unpacks")


@pytest.mark.parametrize(
    "make_verdict",
    [
        lambda: ({}, [], None),
        lambda: [{}, [], None],
        lambda: {"a": 1, "b": 2, "c": 3},
        lambda: ({},),
        lambda: (),
        lambda: None,
        lambda: 5,
        lambda: "abc",
        lambda: iter([{}, [], None]),
        lambda: (item for item in [{}]),
        lambda: TupleSub(({}, [], None)),
    ],
    ids=["3-tuple", "3-list", "3-dict", "1-tuple", "empty", "None", "int", "str", "iterator", "generator",
         "tuple subclass"],
)
def test_sanitize_unpacks_the_verdict_like_the_host(cur, make_verdict):
    expected = host_unpacking_error(make_verdict())
    cur.check_curriculum = lambda raw: make_verdict()
    with pytest.raises(type(expected)) as caught:
        cur.sanitize_curriculum({})
    assert type(caught.value) is type(expected) and caught.value.args == expected.args
    assert cur.logger.calls == []


def test_check_curriculum_of_another_module_uses_its_own_names(cur, fresh_module):
    other = fresh_module(NAME)
    other.CURRICULUM_KEYS = ("alpha",)
    cur.check_curriculum = other.check_curriculum
    cur.sanitize_curriculum({"alpha": 1})
    assert cur.logger.calls == []


def test_rebound_curriculum_keys(cur):
    cur.CURRICULUM_KEYS = ("alpha", "beta", RATE)
    assert cur.check_curriculum({"alpha": 1, WINDOW: 3, "gamma": 2}) == (
        {WINDOW: 3},
        ["unknown keys 'scenario_success_window', 'gamma', expected alpha and beta and scenario_success_rate"],
    )
    cur.CURRICULUM_KEYS = [RATE]  # any container for the test, any iterable of str for the text
    assert cur.check_curriculum({"x": 1})[1] == ["unknown key 'x', expected scenario_success_rate"]
    cur.CURRICULUM_KEYS = (RATE, 7)
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        cur.check_curriculum({"x": 1})


@pytest.mark.parametrize(
    "name, call",
    [
        ("CURRICULUM_KEYS", lambda m: m.check_curriculum({RATE: 0.5})),
        ("CURRICULUM_KEYS", lambda m: m.check_curriculum(Sub(a=1))),
        ("check_curriculum", lambda m: m.sanitize_curriculum({})),
        ("logger", lambda m: m.sanitize_curriculum({"alpha": 1})),
        ("CURRICULUM_METADATA_KEY", lambda m: m.encode_curriculum_metadata(VALID)),
        ("json", lambda m: m.encode_curriculum_metadata(VALID)),
        ("logger", lambda m: m.encode_curriculum_metadata(padded(LIMIT + 1))),
        ("CURRICULUM_METADATA_KEY", lambda m: m.decode_curriculum_metadata([("a", "b")])),
        ("json", lambda m: m.decode_curriculum_metadata([(KEY, TEXT)])),
        ("logger", lambda m: m.decode_curriculum_metadata([(KEY, "{")])),
    ],
)
def test_deleted_name_is_a_name_error(cur, name, call):
    delattr(cur, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined") as caught:
        call(cur)
    assert caught.value.name == name


def test_curriculum_keys_read_only_when_a_key_is_tested(cur):
    del cur.CURRICULUM_KEYS
    assert cur.check_curriculum({}) == ({}, [])
    assert cur.check_curriculum(Sub()) == ({}, [])


def test_deleted_name_falls_back_to_builtins(cur, monkeypatch):
    import builtins

    del cur.json
    monkeypatch.setattr(builtins, "json", types.SimpleNamespace(dumps=lambda value: "from builtins"), raising=False)
    assert cur.encode_curriculum_metadata(VALID) == (KEY, "from builtins")


# ---------------------------------------------------------------------------
# Hostile objects: their exception passes unchanged

class EqRaises:
    def __init__(self, exc):
        self.exc = exc

    def __eq__(self, other):
        raise self.exc

    __ne__ = __eq__
    __hash__ = object.__hash__


class ReprRaises:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc


class FailingIterator:
    def __init__(self, items, exc):
        self.items, self.exc = list(items), exc

    def __iter__(self):
        return self

    def __next__(self):
        if not self.items:
            raise self.exc
        return self.items.pop(0)


class DictWith(dict):
    def __init__(self, *, get=None, iterate=None):
        super().__init__(a=1)
        self._get, self._iterate = get, iterate

    def get(self, key):
        return self._get()

    def __iter__(self):
        return self._iterate()


class BadNumber(int):
    def __gt__(self, other):
        raise BOOM


class BadFloat(float):
    def __float__(self):
        raise BOOM


BOOM = Boom("boom")


def raise_boom(*args, **kwargs):
    raise BOOM


class BoomEntry:
    def __iter__(self):
        raise BOOM


class ThirdRaises:
    def __init__(self, exc):
        self.exc = exc

    def __iter__(self):
        yield KEY
        yield TEXT
        raise self.exc


class BoomBytes(bytes):
    def decode(self, *args, **kwargs):
        raise BOOM


HOSTILE = [
    ("check: unknown-key test", lambda m: m.check_curriculum({EqRaises(BOOM): 1})),
    ("check: repr of a key", lambda m: m.check_curriculum({ReprRaises(BOOM): 1})),
    ("check: repr of the input", lambda m: m.check_curriculum(ReprRaises(BOOM))),
    ("check: repr of a rate", lambda m: m.check_curriculum({RATE: ReprRaises(BOOM)})),
    ("check: repr of a window", lambda m: m.check_curriculum({WINDOW: ReprRaises(BOOM)})),
    ("check: get", lambda m: m.check_curriculum(DictWith(get=raise_boom, iterate=lambda: iter(())))),
    ("check: iteration", lambda m: m.check_curriculum(DictWith(iterate=lambda: FailingIterator(["x"], BOOM)))),
    ("check: rate comparison", lambda m: m.check_curriculum({RATE: BadNumber(5)})),
    ("check: window comparison", lambda m: m.check_curriculum({WINDOW: BadNumber(5)})),
    ("check: float()", lambda m: m.check_curriculum({RATE: BadFloat(0.5)})),
    ("sanitize: check", lambda m: m.sanitize_curriculum({RATE: BadFloat(0.5)})),
    ("decode: iterator", lambda m: m.decode_curriculum_metadata(FailingIterator([("a", "b")], BOOM))),
    ("decode: entry iteration", lambda m: m.decode_curriculum_metadata([BoomEntry(), (KEY, TEXT)])),
    ("decode: third item", lambda m: m.decode_curriculum_metadata([ThirdRaises(BOOM)])),
    ("decode: key comparison", lambda m: m.decode_curriculum_metadata([(EqRaises(BOOM), TEXT)])),
    ("decode: bytes decode", lambda m: m.decode_curriculum_metadata([(KEY, BoomBytes(b"{}"))])),
]


@pytest.mark.parametrize("call", [case[1] for case in HOSTILE], ids=[case[0] for case in HOSTILE])
def test_hostile_exception_passes_unchanged(cur, call):
    with pytest.raises(Boom) as caught:
        call(cur)
    assert caught.value is BOOM
    assert cur.logger.calls == []


@pytest.mark.parametrize("error", [TypeError("t"), ValueError("v"), UnicodeDecodeError("utf-8", b"", 0, 1, "x")])
def test_entries_failing_to_unpack_with_type_or_value_errors_are_skipped(cur, error):
    metadata = [ThirdRaises(error), FailingIterator([], error), (KEY, TEXT)]
    assert cur.decode_curriculum_metadata(metadata) == VALID
    assert cur.logger.calls == []


@pytest.mark.parametrize(
    "loads_error, caught",
    [
        (ValueError("v"), True),
        (json.JSONDecodeError("m", "d", 0), True),
        (TypeError("t"), True),
        (RecursionError("r"), True),
        (KeyError("k"), False),
        (MemoryError(), False),
        (BOOM, False),
    ],
)
def test_decode_catches_only_type_value_and_recursion_errors(cur, loads_error, caught):
    def loads(value):
        raise loads_error

    cur.json = types.SimpleNamespace(loads=loads)
    if caught:
        assert cur.decode_curriculum_metadata([(KEY, TEXT)]) == {}
        assert cur.logger.calls == [(DECODE_FORMAT, TEXT, loads_error)]
    else:
        with pytest.raises(type(loads_error)) as raised:
            cur.decode_curriculum_metadata([(KEY, TEXT)])
        assert raised.value is loads_error and cur.logger.calls == []


@pytest.mark.parametrize(
    "dumps_error, caught",
    [(TypeError("t"), True), (UnicodeError("u"), True), (RecursionError("r"), False), (BOOM, False)],
)
def test_encode_catches_only_type_and_value_errors(cur, dumps_error, caught):
    def dumps(value):
        raise dumps_error

    cur.json = types.SimpleNamespace(dumps=dumps)
    if caught:
        assert cur.encode_curriculum_metadata(VALID) is None
        assert cur.logger.calls == [(ENCODE_FORMAT, VALID, dumps_error)]
    else:
        with pytest.raises(type(dumps_error)) as raised:
            cur.encode_curriculum_metadata(VALID)
        assert raised.value is dumps_error and cur.logger.calls == []


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.sanitize_curriculum({"alpha": 1}),
        lambda m: m.encode_curriculum_metadata({"s": {1}}),
        lambda m: m.encode_curriculum_metadata(padded(LIMIT + 1)),
        lambda m: m.decode_curriculum_metadata([(KEY, "{")]),
        lambda m: m.decode_curriculum_metadata([(KEY, TOO_DEEP_TEXT)]),
    ],
    ids=["sanitize", "encode", "encode oversized", "decode", "decode too deep"],
)
def test_failing_logger_passes_unchanged(cur, call):
    cur.logger = types.SimpleNamespace(warning=raise_boom)
    with pytest.raises(Boom) as caught:
        call(cur)
    assert caught.value is BOOM


def test_logger_failure_in_the_codec_is_chained_to_the_caught_error(cur):
    def warning(fmt, subject, exc):
        assert sys.exc_info()[1] is exc
        raise RuntimeError("logger down")

    cur.logger = types.SimpleNamespace(warning=warning)
    with pytest.raises(RuntimeError) as caught:
        cur.decode_curriculum_metadata([(KEY, "{")])
    assert isinstance(caught.value.__context__, json.JSONDecodeError)
    assert sys.exc_info() == (None, None, None)


def test_sanitize_keeps_earlier_warnings_when_the_logger_fails(cur):
    seen = []

    def warning(fmt, issue):
        seen.append(issue)
        if len(seen) == 2:
            raise BOOM

    cur.logger = types.SimpleNamespace(warning=warning)
    with pytest.raises(Boom):
        cur.sanitize_curriculum({"alpha": 1, RATE: 5, WINDOW: 0})
    assert len(seen) == 2


def test_dict_changed_by_a_key_comparison_is_the_hosts_error():
    raw = {}

    class Growing:
        def __eq__(self, other):
            raw[len(raw)] = 0
            return False

        __hash__ = object.__hash__

    raw[Growing()] = 1
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        curriculum.check_curriculum(raw)


def test_window_read_after_the_rate_is_checked():
    class Rewriting(int):
        def __gt__(self, other):
            raw[WINDOW] = 8
            return False

    raw = {RATE: Rewriting(1), WINDOW: -1}
    assert curriculum.check_curriculum(raw) == ({WINDOW: 8}, [BAD_RATE + "1"])


# ---------------------------------------------------------------------------
# Containers reached through gc by user code while it runs

class Reaching:
    """A key whose repr (or equality test) changes, once, every list that refers to it."""

    def __init__(self, name, change, on="repr"):
        self.name, self.change, self.on = name, change, on

    def reach(self):
        change, self.change = self.change, None
        if change is not None:
            for referrer in gc.get_referrers(self):
                if type(referrer) is list:
                    change(referrer)

    def __repr__(self):
        if self.on == "repr":
            self.reach()
        return self.name

    def __eq__(self, other):
        if self.on == "eq":
            self.reach()
        return self is other

    __hash__ = object.__hash__


LIST_CHANGES = {
    "clear": list.clear,
    "truncate": lambda found: found.__delitem__(slice(1, None)),
    "grow": lambda found: found.extend(["added", 7]),
    "replace": lambda found: found.__setitem__(slice(None), [None] * 40),
}


@pytest.mark.parametrize("on", ["repr", "eq"])
@pytest.mark.parametrize("change", LIST_CHANGES)
def test_unknown_keys_changed_through_gc_name_what_the_list_holds(on, change):
    def make():
        return {Reaching("K1", LIST_CHANGES[change], on): 1, Reaching("K2", None): 2, "alpha": 3, RATE: 0.5}

    expected = reference_check(make())
    assert curriculum.check_curriculum(make()) == expected


class ReachingLogger:
    """Records its warnings; the first one changes every other list that holds the issue."""

    def __init__(self, change):
        self.calls, self.change = [], change

    def warning(self, fmt, issue):
        self.calls.append((fmt, issue))
        if len(self.calls) == 1:
            for referrer in gc.get_referrers(issue):
                if type(referrer) is list and referrer is not self.calls:
                    self.change(referrer)


def reference_sanitize(raw, logger):
    kept, issues = reference_check(raw)
    for issue in issues:
        logger.warning(SANITIZE_FORMAT, issue)
    return kept


@pytest.mark.parametrize("change", LIST_CHANGES)
def test_issues_changed_by_the_logger_through_gc(cur, change):
    raw = {"alpha": 1, RATE: 5, WINDOW: 0}
    expected = ReachingLogger(LIST_CHANGES[change])
    kept = reference_sanitize(raw, expected)
    cur.logger = ReachingLogger(LIST_CHANGES[change])
    assert cur.sanitize_curriculum(raw) == kept
    assert cur.logger.calls == expected.calls


# ---------------------------------------------------------------------------
# References: steady over every path


def swallow(call, *errors):
    def run():
        try:
            call()
        except errors:
            pass

    return run


def leak_paths():
    module = curriculum
    sub = Sub(a=1)
    oversized = padded(LIMIT + 1)
    return [
        ("check None", lambda: module.check_curriculum(None)),
        ("check list", lambda: module.check_curriculum([0.5])),
        ("check valid", lambda: module.check_curriculum(VALID)),
        ("check bad", lambda: module.check_curriculum(CHECK_CASES[-2][0])),
        ("check subclasses", lambda: module.check_curriculum({RATE: FloatSub(0.5), WINDOW: IntSub(4), 3: 1})),
        ("check dict subclass", lambda: module.check_curriculum(Sub({RATE: 1, "z": 2}))),
        ("check hostile", swallow(lambda: module.check_curriculum({EqRaises(Boom()): 1}), Boom)),
        ("check hostile repr", swallow(lambda: module.check_curriculum({RATE: ReprRaises(Boom())}), Boom)),
        ("sanitize valid", lambda: module.sanitize_curriculum(VALID)),
        ("sanitize bad", lambda: module.sanitize_curriculum(CHECK_CASES[-2][0])),
        ("encode none", lambda: module.encode_curriculum_metadata(None)),
        ("encode valid", lambda: module.encode_curriculum_metadata(VALID)),
        ("encode subclass", lambda: module.encode_curriculum_metadata(sub)),
        ("encode not json", lambda: module.encode_curriculum_metadata({"s": {1}})),
        ("encode oversized", lambda: module.encode_curriculum_metadata(oversized)),
        ("decode none", lambda: module.decode_curriculum_metadata(None)),
        ("decode str", lambda: module.decode_curriculum_metadata([("x", "y"), (KEY, TEXT)])),
        ("decode bytes", lambda: module.decode_curriculum_metadata([(KEY, b'{"a": "\xff"}')])),
        ("decode generic", lambda: module.decode_curriculum_metadata(iter([Two(KEY, TEXT)]))),
        ("decode skipped", lambda: module.decode_curriculum_metadata([None, (1,), (1, 2, 3), "abc"])),
        ("decode unreadable", lambda: module.decode_curriculum_metadata([(KEY, "{")])),
        ("decode none value", lambda: module.decode_curriculum_metadata([(KEY, None)])),
        ("decode not object", lambda: module.decode_curriculum_metadata([(KEY, "[1]")])),
        ("decode not iterable", swallow(lambda: module.decode_curriculum_metadata(5), TypeError)),
        ("decode failing iterator",
         swallow(lambda: module.decode_curriculum_metadata(FailingIterator([("a", "b")], Boom())), Boom)),
        ("decode skipped raising",
         lambda: module.decode_curriculum_metadata([ThirdRaises(ValueError()), FailingIterator([], TypeError())])),
        ("decode third raises", swallow(lambda: module.decode_curriculum_metadata([ThirdRaises(Boom())]), Boom)),
        ("decode key raises", swallow(lambda: module.decode_curriculum_metadata([(EqRaises(Boom()), 1)]), Boom)),
        ("call shape", swallow(lambda: module.check_curriculum(), TypeError)),
    ]


@pytest.fixture
def quiet_logger(monkeypatch):
    monkeypatch.setattr(curriculum, "logger", NullLogger())


@pytest.mark.parametrize("call", [path[1] for path in leak_paths()], ids=[path[0] for path in leak_paths()])
def test_no_leak(quiet_logger, leak_check, call):
    leak_check(call)


def raise_new_boom(*args):
    raise Boom()


def test_no_leak_on_failing_logger(monkeypatch, leak_check):
    monkeypatch.setattr(curriculum, "logger", types.SimpleNamespace(warning=raise_new_boom))
    leak_check(swallow(lambda: curriculum.sanitize_curriculum({"a": 1}), Boom))
    leak_check(swallow(lambda: curriculum.decode_curriculum_metadata([(KEY, "{")]), Boom))
    leak_check(swallow(lambda: curriculum.encode_curriculum_metadata({"s": {1}}), Boom))


def test_no_leak_on_recursion_error(quiet_logger, leak_check):
    deep = nested(TOO_DEEP)
    leak_check(swallow(lambda: curriculum.encode_curriculum_metadata(deep), RecursionError), rounds=400)
    leak_check(lambda: curriculum.decode_curriculum_metadata([(KEY, TOO_DEEP_TEXT)]), rounds=400)


def fresh(text):
    """An equal str that is a new object, not the interned constant."""
    return "".join([text[:1], text[1:]])


def refcount_cases():
    rate_key, window_key, other_key = fresh(RATE), fresh(WINDOW), fresh("alpha")
    rate, window, bad = 0.5 + 0.0, BIG + 2, fresh("ten")
    meta_key, text, raw_text = fresh(KEY), fresh(TEXT), TEXT.encode()
    entry, pair, two = (meta_key, text), Pair(meta_key, raw_text), Two(meta_key, text)
    valid = {window_key: window, rate_key: rate}
    mixed = {other_key: bad, 7: rate, rate_key: bad, window_key: rate}
    sub = Sub(valid)
    pad = "x" * (LIMIT + 1)
    oversized = {rate_key: pad}
    return [
        ("check valid", lambda: curriculum.check_curriculum(valid), [valid, rate_key, window_key, rate, window]),
        ("check mixed", lambda: curriculum.check_curriculum(mixed), [mixed, other_key, bad, rate]),
        ("check subclass", lambda: curriculum.check_curriculum(sub), [sub, rate, window]),
        ("sanitize mixed", lambda: curriculum.sanitize_curriculum(mixed), [mixed, other_key, bad, rate]),
        ("encode", lambda: curriculum.encode_curriculum_metadata(valid), [valid, rate_key, rate]),
        ("encode oversized", lambda: curriculum.encode_curriculum_metadata(oversized), [oversized, pad]),
        ("decode tuple", lambda: curriculum.decode_curriculum_metadata([("x", "y"), entry]), [entry, meta_key, text]),
        ("decode named pair", lambda: curriculum.decode_curriculum_metadata((pair,)), [pair, meta_key, raw_text]),
        ("decode iterable", lambda: curriculum.decode_curriculum_metadata(iter([two])), [two, meta_key, text]),
        ("decode unreadable", lambda: curriculum.decode_curriculum_metadata([(meta_key, bad)]), [meta_key, bad]),
    ]


@pytest.mark.parametrize("call, watched", [c[1:] for c in refcount_cases()], ids=[c[0] for c in refcount_cases()])
def test_reference_counts_of_inputs_steady(quiet_logger, call, watched):
    call()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(100):
        call()
    assert [sys.getrefcount(obj) for obj in watched] == before
