"""Another process changes the destination tree while the native engine writes it: nothing is ever
created outside the destination."""

import pytest

import racing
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
