"""The README's examples run as pasted, and its layout names what is there.

Every ```python block runs in a fresh interpreter (warnings as errors), in a
directory of its own that holds the example data where the checkout's root
does.  A block whose first line ends with "(stub notation, not run)" shows
signatures: it must parse, and is not run.
"""

import ast
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text(encoding="utf-8")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
STUB_MARKER = "(stub notation, not run)"


def python_blocks():
    blocks = []
    for match in FENCE.finditer(README):
        if match.group(1) == "python":
            line = README.count("\n", 0, match.start()) + 2
            blocks.append(pytest.param(match.group(2), id=f"line-{line}"))
    return blocks


BLOCKS = python_blocks()


def is_stub(block):
    return block.partition("\n")[0].endswith(STUB_MARKER)


def test_every_code_block_is_checked_or_not_python():
    # A Python example under another fence name would be left unchecked.
    assert {match.group(1) for match in FENCE.finditer(README)} <= {"python", "sh"}
    kinds = {is_stub(block.values[0]) for block in BLOCKS}
    assert kinds == {True, False}


@pytest.mark.parametrize("block", BLOCKS)
def test_python_block(block, tmp_path):
    if is_stub(block):
        ast.parse(block)
        return
    shutil.copytree(ROOT / "examples" / "data", tmp_path / "examples" / "data")
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("PYTHONPATH", None)
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", block],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr


def test_first_example_runs_in_an_empty_folder(tmp_path):
    # What a user of the installed package has: no clone, no example data.
    first = next(block.values[0] for block in BLOCKS if not is_stub(block.values[0]))
    env = dict(os.environ, TMPDIR=str(tmp_path))
    env.pop("PYTHONPATH", None)
    result = subprocess.run([sys.executable, "-W", "error", "-c", first],
                            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Unsafe archive path: 'plugin/../../evil.sh'" in result.stdout
    assert "[RemoteAgent] Ignoring compute_scenario_advancement(): " in result.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == []


def test_readme_starts_where_a_user_starts():
    # What the package is, then how to install it, before anything else is shown.
    first_fence = FENCE.search(README)
    assert first_fence.group(1) == "sh"
    assert first_fence.group(2).strip() == "pip install korvex-core"
    assert README.index("## A first example") < README.index("## Developing")


@pytest.mark.skipif(not (ROOT / ".gitignore").exists(),
                    reason="needs a clone: the layout names the checkout's files, and the sdist holds few of them")
def test_layout_names_only_what_is_there():
    section = README.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    ignored = {line.strip() for line in (ROOT / ".gitignore").read_text().splitlines()}
    named = [path for path in re.findall(r"`([^`\s]+)`", section) if "/" in path or path.startswith(".")]
    assert named
    missing = [path for path in named if path not in ignored and not list(ROOT.glob(path.rstrip("/")))]
    assert missing == []
