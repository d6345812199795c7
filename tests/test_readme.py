"""The README's and docs/design.md's examples run as pasted, their links lead
somewhere, and the README's layout names what is there.

Every ```python block of either runs in a fresh interpreter (warnings as
errors), in a directory of its own that holds the example data where the
checkout's root does.  A block whose first line ends with "(stub notation,
not run)" shows signatures: it must parse, and is not run.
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
# The README, the package's long description, links the design.
DOCUMENTS = ("README.md", "docs/design.md")
TEXTS = {name: (ROOT / name).read_text(encoding="utf-8") for name in DOCUMENTS}
README = TEXTS["README.md"]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
STUB_MARKER = "(stub notation, not run)"
# The user's part of the README ends where building from source begins.
USER_PART_END = "\n## Building from source\n"


def python_blocks(name):
    text = TEXTS[name]
    blocks = []
    for match in FENCE.finditer(text):
        if match.group(1) == "python":
            line = text.count("\n", 0, match.start()) + 2
            blocks.append(pytest.param(match.group(2), id=f"{name}:{line}"))
    return blocks


BLOCKS = {name: python_blocks(name) for name in DOCUMENTS}


def is_stub(block):
    return block.partition("\n")[0].endswith(STUB_MARKER)


@pytest.mark.parametrize("name", DOCUMENTS)
def test_every_code_block_is_checked_or_not_python(name):
    # A Python example under another fence name would be left unchecked.
    assert {match.group(1) for match in FENCE.finditer(TEXTS[name])} <= {"python", "sh"}
    kinds = {is_stub(block.values[0]) for block in BLOCKS[name]}
    assert kinds == {True, False}


@pytest.mark.parametrize("block", [block for name in DOCUMENTS for block in BLOCKS[name]])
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
    first = next(block.values[0] for block in BLOCKS["README.md"] if not is_stub(block.values[0]))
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
    # The user's part, in the order a user needs it, then what a developer needs.
    sections = re.findall(r"^## (.*)$", README, re.MULTILINE)
    assert sections == ["Installing", "A first example", "What is refused, and why", "The exceptions to catch",
                        "The command line", "Curriculum thresholds, in short",
                        "Building from source", "Developing", "Layout"]
    user_part = README.split(USER_PART_END, 1)[0]
    assert user_part.count("\n") <= 260


def anchor(heading):
    """The fragment a rendered Markdown heading gets: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text):
    return {anchor(heading) for heading in re.findall(r"^#+ (.*)$", FENCE.sub("", text), re.MULTILINE)}


@pytest.mark.parametrize("name", DOCUMENTS)
def test_every_link_leads_to_a_file_and_heading_there(name):
    text = FENCE.sub("", TEXTS[name])
    links = re.findall(r"\]\(([^)\s]+)\)", text)
    assert links
    broken = []
    for link in links:
        path, _, fragment = link.partition("#")
        target = (ROOT / name).parent / path if path else ROOT / name
        if not target.resolve().is_file():
            broken.append(link)
        elif fragment and fragment not in anchors(target.read_text(encoding="utf-8")):
            broken.append(link)
    assert broken == []


@pytest.mark.parametrize("name", DOCUMENTS)
def test_pip_options_are_the_long_form(name):
    # pip's -C needs pip 23.1; the venv of Python 3.10 comes with 23.0.1.
    assert "-C cmake." not in TEXTS[name]
    assert "--config-settings=cmake.define.KORVEX_INFLATER=" in TEXTS["README.md"]


@pytest.mark.skipif(not (ROOT / ".gitignore").exists(),
                    reason="needs a clone: the layout names the checkout's files, and the sdist holds few of them")
def test_layout_names_only_what_is_there():
    section = README.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    ignored = {line.strip() for line in (ROOT / ".gitignore").read_text().splitlines()}
    named = [path for path in re.findall(r"`([^`\s]+)`", section) if "/" in path or path.startswith(".")]
    assert named
    missing = [path for path in named if path not in ignored and not list(ROOT.glob(path.rstrip("/")))]
    assert missing == []
