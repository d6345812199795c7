"""Fuzz target: curriculum functions against user code that reaches their containers through gc.

Keys, values and metadata keys are hostile objects whose __repr__, __eq__,
__ne__, __hash__ or numeric methods, when their turn comes, raise, or change
every list and dict that gc.get_referrers finds holding them (or holding a
tuple that holds them): clearing, truncating, growing or overwriting a list,
and popping from, adding to or clearing a dict.  The module's own lists (the
unknown keys, the issues) are found that way as much as the input is.  The
logger given to sanitize_curriculum does the same to the lists that hold the
issue it is given.  Invariants: no crash, and the same outcome as the
behaviour written out in curriculum_model, driven by the same plan: the same
result, the same issues and warnings, the same exception type and arguments.
"""

import gc

import atheris

with atheris.instrument_imports(include=["curriculum_model", "fuzz_support"]):
    import curriculum_model as model
    import fuzz_support

from korvex_core.networking.remote_agent import curriculum


class Boom(Exception):
    pass


LIST_CHANGES = [
    list.clear,
    lambda found: found.__delitem__(slice(1, None)),
    lambda found: found.extend(["added", 7, None]),
    lambda found: found.__setitem__(slice(None), ["over"] * 5),
    lambda found: found.pop() if found else None,
]
DICT_CHANGES = [
    lambda found: found.popitem() if found else None,
    lambda found: found.__setitem__("added", 1),
    dict.clear,
    lambda found: found.__setitem__(model.RATE, 0.5),
]


def referrers(obj, skip):
    """The lists and dicts that hold `obj`, or hold a tuple that holds it."""
    found = []
    for holder in gc.get_referrers(obj):
        if type(holder) is tuple:
            found.extend(outer for outer in gc.get_referrers(holder) if type(outer) in (list, dict))
        elif type(holder) in (list, dict):
            found.append(holder)
    return [holder for holder in found if not any(holder is other for other in skip)]


class Plan:
    """What one hostile object does: on its `turn`-th call of `method`, `action`."""

    def __init__(self, provider):
        self.method = provider.PickValueInList(["repr", "eq", "hash", "compare"])
        self.turn = provider.ConsumeIntInRange(1, 3)
        self.action = provider.ConsumeIntInRange(0, len(LIST_CHANGES) + len(DICT_CHANGES))
        self.name = provider.PickValueInList(["K", model.RATE, model.WINDOW, "korvex-curriculum", "x"])
        self.same_hash = provider.ConsumeBool()


ARMED = []  # not empty while a call under test runs
SKIP = []  # the containers of this target, never changed


def act(obj, plan):
    if plan.action == len(LIST_CHANGES) + len(DICT_CHANGES):
        raise Boom(plan.name, plan.method)
    for holder in referrers(obj, SKIP):
        if type(holder) is list and plan.action < len(LIST_CHANGES):
            LIST_CHANGES[plan.action](holder)
        elif type(holder) is dict and plan.action >= len(LIST_CHANGES):
            DICT_CHANGES[plan.action - len(LIST_CHANGES)](holder)


class Hostile:
    def __init__(self, plan):
        self.plan, self.calls = plan, {}

    def turn(self, method):
        if not ARMED or method != self.plan.method:
            return
        self.calls[method] = self.calls.get(method, 0) + 1
        if self.calls[method] == self.plan.turn:
            act(self, self.plan)

    def __repr__(self):
        self.turn("repr")
        return f"Hostile({self.plan.name!r})"

    def __eq__(self, other):
        self.turn("eq")
        return self is other or (type(other) is str and other == self.plan.name and self.plan.same_hash)

    def __ne__(self, other):
        self.turn("eq")
        return not (self is other or (type(other) is str and other == self.plan.name and self.plan.same_hash))

    def __hash__(self):
        self.turn("hash")
        return hash(self.plan.name) if self.plan.same_hash else 12345


class HostileInt(int):
    def __new__(cls, value, plan):
        made = super().__new__(cls, value)
        made.plan, made.calls = plan, {}
        return made

    turn = Hostile.turn

    def __gt__(self, other):
        self.turn("compare")
        return int(self) > other

    def __lt__(self, other):
        self.turn("compare")
        return int(self) < other

    def __le__(self, other):
        self.turn("compare")
        return int(self) <= other

    def __repr__(self):
        self.turn("repr")
        return f"HostileInt({int(self)})"

    __hash__ = int.__hash__


def recipe(provider):
    """A list of (kind, argument) steps from which equal inputs are built, as often as asked."""
    steps = []
    for _ in range(provider.ConsumeIntInRange(0, 5)):
        kind = provider.ConsumeIntInRange(0, 4)
        if kind == 0:
            steps.append(("plain", provider.PickValueInList([model.RATE, model.WINDOW, "alpha", "beta", 7])))
        elif kind == 1:
            steps.append(("hostile key", Plan(provider)))
        else:
            steps.append(("hostile value", (provider.PickValueInList([model.RATE, model.WINDOW, "gamma"]),
                                            provider.ConsumeIntInRange(-2, 3), Plan(provider))))
    return steps


def build(steps):
    raw = {}
    for index, (kind, argument) in enumerate(steps):
        if kind == "plain":
            raw[argument] = index
        elif kind == "hostile key":
            raw[Hostile(argument)] = index
        else:
            key, number, plan = argument
            raw[key] = HostileInt(number, plan) if plan.method != "hash" else Hostile(plan)
    return raw


def build_metadata(steps):
    entries = []
    for kind, argument in steps:
        if kind == "hostile key":
            entries.append((Hostile(argument), '{"a": 1}'))
        elif kind == "plain":
            entries.append((str(argument), "{}"))
        else:
            entries.append(("korvex-curriculum", '{"b": 2}'))
    return entries


class ReachingRecorder(model.Recorder):
    """Records the warnings; its `turn`-th call changes the lists holding the issue."""

    def __init__(self, turn, action):
        super().__init__()
        self.turn, self.action = turn, action
        SKIP.append(self.calls)

    def warning(self, *args, **kwargs):
        super().warning(*args, **kwargs)
        if len(self.calls) == self.turn and len(args) == 2:
            for holder in referrers(args[1], SKIP):
                if type(holder) is list:
                    LIST_CHANGES[self.action](holder)


def armed(func, *args):
    ARMED.append(True)
    try:
        return model.outcome(func, *args)
    finally:
        ARMED.clear()


def same(native, expected):
    model.same_exception(native[1], expected[1])
    if native[1] is None:
        model.same_value(native[0], expected[0])


def sanitize_model(raw, log):
    kept, issues = model.check(raw, curriculum.CURRICULUM_KEYS)
    for issue in issues:
        log.warning(model.CHECK_FORMAT, issue)
    return kept


def test_one_input(data):
    provider = atheris.FuzzedDataProvider(data)
    steps = recipe(provider)
    turn, action = provider.ConsumeIntInRange(1, 3), provider.ConsumeIntInRange(0, len(LIST_CHANGES) - 1)
    del SKIP[:]
    SKIP.append(steps)

    same(armed(curriculum.check_curriculum, build(steps)), armed(model.check, build(steps), curriculum.CURRICULUM_KEYS))

    native_log, expected_log = ReachingRecorder(turn, action), ReachingRecorder(turn, action)
    saved = curriculum.logger
    curriculum.logger = native_log
    try:
        native = armed(curriculum.sanitize_curriculum, build(steps))
    finally:
        curriculum.logger = saved
    same(native, armed(sanitize_model, build(steps), expected_log))
    model.same_calls(native_log.calls, expected_log.calls)

    key = curriculum.CURRICULUM_METADATA_KEY
    native_log, expected_log = model.Recorder(), model.Recorder()
    SKIP.extend([native_log.calls, expected_log.calls])
    curriculum.logger = native_log
    try:
        native = armed(curriculum.decode_curriculum_metadata, build_metadata(steps))
    finally:
        curriculum.logger = saved
    same(native, armed(model.decode, build_metadata(steps), key, expected_log))
    model.same_calls(native_log.calls, expected_log.calls)


if __name__ == "__main__":
    fuzz_support.run(test_one_input)
