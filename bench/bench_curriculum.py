"""Per-call cost of the curriculum module against the same logic in Python.

Run with the installed package:  .venv/bin/python bench/bench_curriculum.py
(exits with status 1 when a target is missed; the last line says which).

Both implementations are timed in one run, interleaved round by round
(timeit, the median of the rounds is reported), on the same inputs and with
the same logger.  check/sanitize are compared with the Python version of the
same logic; encode/decode with the bare json.dumps/json.loads they wrap.  The
ratios are the module's time over the other's; the targets are in TARGETS.

The main table uses a logger whose ``warning`` does nothing (a Python
function, the same object for both sides), so the figures are the functions'
own cost.  The second table repeats sanitize with the package's real logger
with warnings switched off, where the logging calls cost the same on both
sides and make up most of the time.
"""

import argparse
import json
import logging
import statistics
import sys
import timeit

from korvex_core.networking.remote_agent import curriculum as native

# ---------------------------------------------------------------------------
# The same logic in Python (module globals read at each use, as in the
# native module).

CURRICULUM_METADATA_KEY = "korvex-curriculum"
CURRICULUM_KEYS = ("scenario_success_rate", "scenario_success_window")
MAX_VALUE_BYTES = 4096
logger = logging.getLogger("bench.curriculum")


def encode_curriculum_metadata(curriculum):
    if not isinstance(curriculum, dict) or not curriculum:
        return None
    try:
        key, value = CURRICULUM_METADATA_KEY, json.dumps(curriculum)
    except (TypeError, ValueError) as exc:
        logger.warning("[RemoteAgent] Ignoring non-JSON compute_scenario_advancement()=%r: %s", curriculum, exc)
        return None
    size = len(value) if value.isascii() else len(value.encode("utf-8", "surrogatepass"))
    if size > MAX_VALUE_BYTES:
        logger.warning("[RemoteAgent] Ignoring oversized compute_scenario_advancement(): %d bytes, limit %d",
                       size, MAX_VALUE_BYTES)
        return None
    return key, value


def decode_curriculum_metadata(metadata):
    if metadata is None:
        return {}
    for entry in metadata:
        try:
            key, value = entry
        except (TypeError, ValueError):
            continue
        if key != CURRICULUM_METADATA_KEY:
            continue
        if isinstance(value, bytes):
            value = value.decode("utf-8", errors="replace")
        try:
            decoded = json.loads(value)
        except (TypeError, ValueError, RecursionError) as exc:
            logger.warning("[RemoteAgent] Ignoring unreadable curriculum metadata %r: %s", value, exc)
            return {}
        return decoded if isinstance(decoded, dict) else {}
    return {}


def sanitize_curriculum(raw):
    curriculum, issues = check_curriculum(raw)
    for issue in issues:
        logger.warning("[RemoteAgent] Ignoring compute_scenario_advancement(): %s", issue)
    return curriculum


def check_curriculum(raw):
    if raw is None:
        return {}, []
    if not isinstance(raw, dict):
        return {}, ["should return a dict, got " + repr(raw)]
    curriculum = {}
    issues = []
    unknown = [key for key in raw if key not in CURRICULUM_KEYS]
    if unknown:
        issues.append(
            "unknown key" + ("s" if len(unknown) > 1 else "") + " " + ", ".join(repr(key) for key in unknown)
            + ", expected " + " and ".join(CURRICULUM_KEYS)
        )
    rate = raw.get("scenario_success_rate")
    if isinstance(rate, (int, float)) and not isinstance(rate, bool) and 0 < rate <= 1:
        curriculum["scenario_success_rate"] = float(rate)
    elif rate is not None:
        issues.append("scenario_success_rate should be a number with 0 < rate <= 1, got " + repr(rate))
    window = raw.get("scenario_success_window")
    if not isinstance(window, bool) and isinstance(window, int) and window > 0:
        curriculum["scenario_success_window"] = window
    elif window is not None:
        issues.append("scenario_success_window should be an int > 0, got " + repr(window))
    return curriculum, issues


# ---------------------------------------------------------------------------
# Inputs

VALID = {"scenario_success_rate": 0.8, "scenario_success_window": 50}
BAD = {"beta": 1, 7: 2, "alpha": 3, "scenario_success_rate": 3, "scenario_success_window": 2.5}
TEXT = json.dumps(VALID)
METADATA = [
    ("content-type", "application/grpc"),
    ("x-request-id", "5f0c6a1e-8d3b-4c1f-9a52-7e2b4d6f8a10"),
    ("grpc-accept-encoding", "identity,deflate,gzip"),
    ("x-isolation-server", "worker-3"),
    (CURRICULUM_METADATA_KEY, TEXT),
]


class NullLogger:
    def warning(self, *args):
        pass


def check_results_agree():
    for raw in (VALID, BAD, None, [0.5], {}):
        assert native.check_curriculum(raw) == check_curriculum(raw), raw
    assert native.encode_curriculum_metadata(VALID) == encode_curriculum_metadata(VALID)
    assert native.decode_curriculum_metadata(METADATA) == decode_curriculum_metadata(METADATA) == VALID


# Largest accepted ratios of the module's cost to what it is compared with:
# check/sanitize against the same logic in Python, on valid and on invalid
# input; the codec against the bare json call it wraps.  From 3.11 on, decode
# reads CURRICULUM_METADATA_KEY anew for every entry in a namespace whose
# lookups cost more than 3.10's against a json.loads that got faster.
TARGETS = {"valid": 0.60, "invalid": 1.00, "codec": 1.15, "decode": 1.15 if sys.version_info < (3, 11) else 1.25}


def measure(calls, number, repeat):
    """Median per-call nanoseconds of each (function, argument), timed round by round."""
    timers = {
        name: timeit.Timer("function(argument)", globals={"function": function, "argument": argument})
        for name, (function, argument) in calls.items()
    }
    rounds = {name: [] for name in calls}
    for _ in range(repeat):
        for name, timer in timers.items():
            rounds[name].append(timer.timeit(number) / number * 1e9)
    return {name: statistics.median(times) for name, times in rounds.items()}


def row(label, native_ns, other_ns, other_label):
    ratio = native_ns / other_ns
    return f"{label:<34} {native_ns:>9.0f} {other_ns:>9.0f}  {other_label:<12} {ratio:>6.2f}x"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=5000, help="calls per round")
    parser.add_argument("--repeat", type=int, default=41, help="rounds")
    args = parser.parse_args()

    global logger
    saved = native.logger
    null = NullLogger()
    native.logger = logger = null
    check_results_agree()

    n = native
    calls = {
        "check valid": (n.check_curriculum, check_curriculum, VALID),
        "check unknown keys, bad values": (n.check_curriculum, check_curriculum, BAD),
        "sanitize valid": (n.sanitize_curriculum, sanitize_curriculum, VALID),
        "sanitize unknown keys, bad values": (n.sanitize_curriculum, sanitize_curriculum, BAD),
    }
    timed = {}
    for label, (fast, slow, argument) in calls.items():
        timed[label + " native"] = (fast, argument)
        timed[label + " python"] = (slow, argument)
    timed["encode valid native"] = (n.encode_curriculum_metadata, VALID)
    timed["encode valid python"] = (encode_curriculum_metadata, VALID)
    timed["json.dumps valid"] = (json.dumps, VALID)
    timed["encode unknown keys, bad values native"] = (n.encode_curriculum_metadata, BAD)
    timed["json.dumps unknown keys, bad values"] = (json.dumps, BAD)
    timed["decode 5-entry list native"] = (n.decode_curriculum_metadata, METADATA)
    timed["decode 5-entry list python"] = (decode_curriculum_metadata, METADATA)
    timed["json.loads text"] = (json.loads, TEXT)
    timed["bare call"] = (id, VALID)
    result = measure(timed, args.number, args.repeat)

    print(f"median of {args.repeat} interleaved rounds of {args.number} calls; ns per call\n")
    print(f"{'case':<34} {'native':>9} {'other':>9}  {'other is':<12} {'native/other':>6}")
    for label in calls:
        print(row(label, result[label + " native"], result[label + " python"], "python"))
    print(row("encode valid", result["encode valid native"], result["json.dumps valid"], "json.dumps"))
    print(row("encode unknown keys, bad values", result["encode unknown keys, bad values native"],
              result["json.dumps unknown keys, bad values"], "json.dumps"))
    print(row("decode 5-entry list", result["decode 5-entry list native"], result["json.loads text"], "json.loads"))
    print(row("  (encode vs python encode)", result["encode valid native"], result["encode valid python"], "python"))
    print(row("  (decode vs python decode)", result["decode 5-entry list native"],
              result["decode 5-entry list python"], "python"))
    print(f"\n(the loop and a call of the built-in id() alone cost {result['bare call']:.0f} ns; "
          "included on both sides above)")

    def ratio(native_label, other_label):
        return result[native_label] / result[other_label]

    checks = [
        ("check valid / python", "valid", ratio("check valid native", "check valid python")),
        ("sanitize valid / python", "valid", ratio("sanitize valid native", "sanitize valid python")),
        ("check invalid / python", "invalid",
         ratio("check unknown keys, bad values native", "check unknown keys, bad values python")),
        ("sanitize invalid / python", "invalid",
         ratio("sanitize unknown keys, bad values native", "sanitize unknown keys, bad values python")),
        ("encode / json.dumps (valid)", "codec", ratio("encode valid native", "json.dumps valid")),
        ("encode / json.dumps (unknown keys, bad values)", "codec",
         ratio("encode unknown keys, bad values native", "json.dumps unknown keys, bad values")),
        ("decode / json.loads", "decode", ratio("decode 5-entry list native", "json.loads text")),
    ]
    print("\nratios against their targets:")
    for label, kind, value in checks:
        print(f"  {label}: {value:.3f} (target <= {TARGETS[kind]:.2f})")
    missed = [f"{label} {value:.3f} > {TARGETS[kind]:.2f}" for label, kind, value in checks if value > TARGETS[kind]]

    quiet = logging.getLogger("bench.curriculum.quiet")
    quiet.setLevel(logging.CRITICAL)
    native.logger = logger = quiet
    timed = {"native": (n.sanitize_curriculum, BAD), "python": (sanitize_curriculum, BAD)}
    result = measure(timed, args.number // 4, args.repeat)
    print("\nwith a standard logging.Logger whose level hides the warnings:")
    print(row("sanitize unknown keys, bad values", result["native"], result["python"], "python"))
    native.logger = saved
    print("\ntargets: all met" if not missed else "\ntargets NOT met: " + "; ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
