"""The curriculum functions' behaviour written out in Python, the values the
curriculum targets build from the fuzzer's bytes, and the checks they share."""

import json

from korvex_core.networking.remote_agent import curriculum

RATE, WINDOW = "scenario_success_rate", "scenario_success_window"
CHECK_FORMAT = "[RemoteAgent] Ignoring compute_scenario_advancement(): %s"
ENCODE_FORMAT = "[RemoteAgent] Ignoring non-JSON compute_scenario_advancement()=%r: %s"
DECODE_FORMAT = "[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s"
OVERSIZED_FORMAT = "[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d"
MAX_VALUE_BYTES = 4096
MISSING = [name for name in ("check_curriculum", "sanitize_curriculum", "encode_curriculum_metadata",
                             "decode_curriculum_metadata", "CURRICULUM_KEYS", "CURRICULUM_METADATA_KEY")
           if not hasattr(curriculum, name)]
if MISSING:
    raise SystemExit(f"this build of curriculum lacks {', '.join(MISSING)}")


class Recorder:
    """Stands in for the module's logger and records every call."""

    def __init__(self):
        self.calls = []

    def warning(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class IntSub(int):
    pass


class FloatSub(float):
    pass


class DictSub(dict):
    pass


class GetDict(dict):
    """A dict whose get answers from another mapping first."""

    def __init__(self, items, answers):
        super().__init__(items)
        self.answers = answers

    def get(self, key, default=None):
        return self.answers.get(key, super().get(key, default))


# --- the behaviour -----------------------------------------------------------

def check(raw, keys):
    if raw is None:
        return {}, []
    if not isinstance(raw, dict):
        return {}, ["should return a dict, got " + repr(raw)]
    result, issues = {}, []
    unknown = [key for key in raw if key not in keys]
    if unknown:
        issues.append("unknown key" + ("s" if len(unknown) > 1 else "") + " " + ", ".join(map(repr, unknown))
                      + ", expected " + " and ".join(keys))
    rate = raw.get(RATE)
    if isinstance(rate, (int, float)) and not isinstance(rate, bool) and 0 < rate and rate <= 1:
        result[RATE] = float(rate)
    elif rate is not None:
        issues.append("scenario_success_rate should be a number with 0 < rate <= 1, got " + repr(rate))
    window = raw.get(WINDOW)
    if not isinstance(window, bool) and isinstance(window, int) and window > 0:
        result[WINDOW] = window
    elif window is not None:
        issues.append("scenario_success_window should be an int > 0, got " + repr(window))
    return result, issues


def encode(value, key, log):
    if not isinstance(value, dict) or not value:
        return None
    try:
        text = json.dumps(value)
    except (TypeError, ValueError) as error:
        log.warning(ENCODE_FORMAT, value, error)
        return None
    size = len(text.encode("utf-8", "surrogatepass"))
    if size > MAX_VALUE_BYTES:
        log.warning(OVERSIZED_FORMAT, size, MAX_VALUE_BYTES)
        return None
    return (key, text)


def loads_deeper(value, levels):
    """json.loads(value) called `levels` Python frames further down the stack."""
    if levels:
        return loads_deeper(value, levels - 1)
    return json.loads(value)


def decode(metadata, key, log, levels=0):
    """The decoder, with json.loads called `levels` frames deeper than its own frame."""
    if metadata is None:
        return {}
    for entry in metadata:
        try:
            entry_key, value = entry
        except (TypeError, ValueError):
            continue
        if entry_key != key:
            continue
        if isinstance(value, bytes):
            value = value.decode("utf-8", errors="replace")
        try:
            decoded = loads_deeper(value, levels)
        except (TypeError, ValueError, RecursionError) as error:
            log.warning(DECODE_FORMAT, value, error)
            return {}
        return decoded if isinstance(decoded, dict) else {}
    return {}


# --- comparing outcomes --------------------------------------------------------

def outcome(func, *args):
    """(result, None) or (None, exception) of one call."""
    try:
        return func(*args), None
    except Exception as error:  # compared with the other side's outcome
        return None, error


def logged_outcome(func, *args):
    """The outcome of one call of a curriculum function, with its logger recording.

    Returns (result, exception, recorder); the module's logger is restored.
    """
    recorder, saved = Recorder(), curriculum.logger
    curriculum.logger = recorder
    try:
        result, error = outcome(func, *args)
    finally:
        curriculum.logger = saved
    return result, error, recorder


def same_exception(native, expected, exact_args=True):
    assert (native is None) == (expected is None), f"native raised {native!r}, expected {expected!r}"
    if native is not None:
        assert type(native) is type(expected), (native, expected)
        assert not exact_args or native.args == expected.args, (native.args, expected.args)


def same_value(native, expected):
    """Equal, with the same types throughout; NaN equals NaN."""
    assert type(native) is type(expected), (native, expected)
    if isinstance(expected, dict):
        assert list(native) == list(expected), (native, expected)
        for key in expected:
            same_value(native[key], expected[key])
    elif isinstance(expected, (list, tuple)):
        assert len(native) == len(expected), (native, expected)
        for a, b in zip(native, expected):
            same_value(a, b)
    elif isinstance(expected, float) and expected != expected:
        assert native != native, (native, expected)
    else:
        assert native == expected, (native, expected)


def same_calls(native, expected):
    """The same logger calls: formats and plain arguments equal, exceptions alike."""
    assert len(native) == len(expected), (native, expected)
    for (args, kwargs), (want_args, want_kwargs) in zip(native, expected):
        assert kwargs == want_kwargs == {}, kwargs
        assert len(args) == len(want_args), (args, want_args)
        for got, want in zip(args, want_args):
            if isinstance(want, BaseException):
                same_exception(got, want, exact_args=not isinstance(want, RecursionError))
            elif isinstance(want, dict):
                assert got is want, "the logged object is not the caller's"
            else:
                same_value(got, want)


# --- values from the fuzzer's bytes --------------------------------------------

TEXTS = [RATE, WINDOW, "korvex-curriculum", "Korvex-Curriculum", "", "a", "\u00e9", "NaN", "0.5", "3"]


def number(provider):
    choice = provider.ConsumeIntInRange(0, 11)
    if choice == 0:
        return provider.ConsumeBool()
    if choice == 1:
        return provider.ConsumeIntInRange(-3, 3)
    if choice == 2:
        return provider.ConsumeInt(provider.ConsumeIntInRange(1, 16))
    if choice == 3:
        return IntSub(provider.ConsumeIntInRange(-2, 100))
    if choice == 4:
        return FloatSub(provider.ConsumeFloat())
    if choice == 5:
        return provider.PickValueInList([0.0, -0.0, 1.0, 0.5, 1e-300, 1.0000000000000002, float("nan"),
                                         float("inf"), float("-inf")])
    if choice == 6:
        return provider.ConsumeProbability()
    return provider.ConsumeFloat()


def text(provider):
    if provider.ConsumeBool():
        return provider.PickValueInList(TEXTS)
    return provider.ConsumeUnicode(provider.ConsumeIntInRange(0, 8))


def value(provider, depth=0):
    choice = provider.ConsumeIntInRange(0, 10 if depth < 3 else 5)
    if choice == 0:
        return None
    if choice in (1, 2, 3):
        return number(provider)
    if choice == 4:
        return text(provider)
    if choice == 5:
        return provider.ConsumeBytes(provider.ConsumeIntInRange(0, 6))
    if choice == 6:
        return [value(provider, depth + 1) for _ in range(provider.ConsumeIntInRange(0, 3))]
    if choice == 7:
        return tuple(value(provider, depth + 1) for _ in range(provider.ConsumeIntInRange(0, 3)))
    if choice == 8:
        return {key(provider): value(provider, depth + 1) for _ in range(provider.ConsumeIntInRange(0, 3))}
    if choice == 9:
        return {number(provider), text(provider)}
    return object()


def key(provider):
    choice = provider.ConsumeIntInRange(0, 7)
    if choice <= 3:
        return text(provider)
    if choice == 4:
        return number(provider)
    if choice == 5:
        return None
    if choice == 6:
        return (text(provider),)
    return provider.ConsumeBytes(3)


def curriculum_dict(provider):
    items = {}
    for _ in range(provider.ConsumeIntInRange(0, 4)):
        items[key(provider) if provider.ConsumeIntInRange(0, 2) == 0 else
              provider.PickValueInList([RATE, WINDOW])] = value(provider)
    kind = provider.ConsumeIntInRange(0, 5)
    if kind == 0:
        return DictSub(items)
    if kind == 1:
        return GetDict(items, {provider.PickValueInList([RATE, WINDOW]): value(provider)})
    if kind == 2:
        items[text(provider)] = items  # contains itself
    return items


def any_input(provider):
    """A curriculum dict most of the time, else None or another object."""
    choice = provider.ConsumeIntInRange(0, 9)
    if choice == 0:
        return None
    if choice == 1:
        return value(provider)
    if choice == 2:
        depth = provider.ConsumeIntInRange(1, 40) if provider.ConsumeBool() else 3000
        nested = {}
        for _ in range(depth):
            nested = {"n": nested}
        return nested
    if choice == 3:
        # Encoded around the longest value sent.
        return {RATE: 0.5, "pad": text(provider) * provider.ConsumeIntInRange(0, 4100)}
    return curriculum_dict(provider)


def frozen(obj):
    """What `obj` holds, by identity, to see that a call left it unchanged."""
    if isinstance(obj, dict):
        return [(id(k), id(v)) for k, v in obj.items()]
    if isinstance(obj, list):
        return [id(item) for item in obj]
    return None

