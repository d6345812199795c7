"""Judges one sanitized test run from its sanitizer logs and recorded status.

Usage: python _sanitizer_report.py RUN_DIR PROCESS_STATUS fast|full

RUN_DIR holds the sanitizer logs (sanitizer.PID) and the test runner's own
status (pytest-status).  Exit status: 0 when the run passed; 1 when it failed;
3 when the tests passed with no report but with leaks that a fast run cannot
attribute (the fast unwinder stops at the interpreter's frames), so the run
must be repeated with full stacks.

The run fails when the tests failed or none ran, when the process ended
before recording its status (a sanitizer stopped it), on any report that is
not a leak (AddressSanitizer errors, undefined behaviour), and on any leak
whose allocation stack has a frame in one of korvex_core's extension modules.
Leaks whose full stacks lie wholly in the interpreter and the libraries it
loads are counted and ignored: the interpreter does not free everything at
exit.  A suppressions file cannot express this rule: a leak suppression
applies when any frame of the stack matches, and every stack passes through
the interpreter.
"""

import pathlib
import re
import sys

# Frames of our code: the modules' shared objects, or our sources when the
# frame is symbolised.
OURS = re.compile(
    r"/korvex_core/[^ )]*\.so\b|/(?:safetar|curriculum)\.cpython-[^ )]*\.so\b"
    r"|korvex_native\.hpp:|safetar\.cpp:|curriculum\.cpp:"
)
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of \d+ byte")
LEAK_REPORT = "ERROR: LeakSanitizer: detected memory leaks"
OTHER_REPORT = re.compile(r"ERROR: AddressSanitizer|AddressSanitizer:DEADLYSIGNAL|runtime error:"
                          r"|ERROR: UndefinedBehaviorSanitizer|ERROR: LeakSanitizer: (?!detected memory leaks)")
SANITIZER_EXIT = 86


def leak_blocks(text):
    """Yields each leak report as its header line and its frames."""
    block = None
    for line in text.splitlines():
        if LEAK_HEADER.match(line):
            if block:
                yield block
            block = [line]
        elif block is not None and line.strip().startswith("#"):
            block.append(line)
        elif block is not None:
            yield block
            block = None
    if block:
        yield block


def main():
    run_dir = pathlib.Path(sys.argv[1])
    process_status = int(sys.argv[2])
    full_stacks = sys.argv[3] == "full"
    failures = []
    unattributed = 0
    for log in sorted(run_dir.glob("sanitizer*")):
        text = log.read_text(errors="replace")
        if OTHER_REPORT.search(text):
            lines = text.splitlines()
            shown = lines[:60] + (["    ..."] if len(lines) > 60 else [])
            failures.append(f"sanitizer report in {log.name}:\n" + "\n".join(shown))
            continue
        if LEAK_REPORT not in text:
            if text.strip():
                failures.append(f"unrecognised sanitizer output in {log.name}:\n{text}")
            continue
        for block in leak_blocks(text):
            if any(OURS.search(frame) for frame in block[1:]):
                shown = block[:16] + (["    ..."] if len(block) > 16 else [])
                failures.append(f"leak through korvex_core ({log.name}):\n" + "\n".join(shown))
            else:
                unattributed += 1
    status_file = run_dir / "pytest-status"
    if not status_file.exists():
        failures.append(f"the test process ended with status {process_status} before the test run finished")
    else:
        status = int(status_file.read_text())
        if status == 5:
            failures.append("pytest collected no tests")
        elif status != 0:
            failures.append(f"the test run failed (pytest status {status})")
        elif process_status == SANITIZER_EXIT and not unattributed and not failures:
            failures.append("the sanitizer ended the process but left no report")
        elif process_status not in (0, SANITIZER_EXIT):
            failures.append(f"the test process exited with status {process_status} after the tests passed")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    if unattributed and not full_stacks:
        print(f"sanitize: {unattributed} leak report(s) with truncated stacks")
        return 3
    if unattributed:
        print(f"sanitize: ignored {unattributed} leak report(s) wholly inside the interpreter")
    return 0


if __name__ == "__main__":
    sys.exit(main())
