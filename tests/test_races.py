"""Another process changes the destination tree while the native engine writes it: nothing is ever
created outside the destination."""

import errno
import os

import pytest

import racing
from archive_builder import file, targz
from engine_runs import interrupters
from korvex_core.utils import safetar


@pytest.fixture(scope="module")
def raced_archive():
    return racing.archive()


@pytest.mark.parametrize("mode", racing.MODES)
@pytest.mark.parametrize("round_", range(3))
def test_links_planted_during_the_call_never_lead_outside(tmp_path, mode, round_, raced_archive, engines_seen,
                                                           child_env):
    found, outcome = racing.trial(mode, str(tmp_path), raced_archive, safetar.extract_tar_gz_safely, child_env)
    assert engines_seen() == {"native": 1, "reference": 0}
    assert found == [], outcome
    # A link met on the way is refused as the host's steps refuse it; the call never reports success
    # for a tree it could not write where it was asked to.
    assert outcome == "done" or outcome.startswith(
        ("ValueError: Archive path leaves destination: ", "ValueError: Archive directory is a link: ",
         "FileNotFoundError", "FileExistsError")), outcome


def test_a_link_put_above_the_destination_once_it_is_resolved_is_never_followed(tmp_path, engines_seen):
    # At the plan's event the native engine has resolved the destination; a directory above it is then
    # exchanged for a link to a directory outside.  The engine opens the destination with no link
    # followed, so the call fails at the link and nothing is written outside.
    base, outside = tmp_path / "base", tmp_path / "outside"
    (base / "dest").mkdir(parents=True)
    (outside / "dest").mkdir(parents=True)

    def swap(event, _args):
        if event == "korvex_core.utils.safetar.plan" and not base.is_symlink():
            base.rename(tmp_path / "base.moved")
            base.symlink_to(outside)

    interrupters.append(swap)
    try:
        with pytest.raises(OSError) as caught:
            safetar.extract_tar_gz_safely(targz(file("a", b"x")), str(base / "dest"))
    finally:
        interrupters.remove(swap)
    assert engines_seen() == {"native": 1, "reference": 0}
    assert caught.value.errno == errno.ELOOP
    assert os.listdir(outside / "dest") == []
