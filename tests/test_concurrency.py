"""Several threads extracting and checking at once get what one thread gets."""

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from archive_builder import directory, file, targz, tree
from korvex_core.networking.remote_agent import curriculum
from korvex_core.utils import safetar

ARCHIVES = [
    targz(directory("pkg"), *(file(f"pkg/d{j}/f{i}.txt", bytes([i]) * (i * 997 + j)) for i in range(30)
                              for j in range(3))),
    targz(file("a.txt", b"a" * 70000), file("b/c.txt", b"c")),
    targz(file("ok.txt", b"x"), file("../evil", b"x")),
    targz(file("x", b"1"), file("X", b"2")),
    b"not a gzip archive",
]

CURRICULA = [
    {"scenario_success_rate": 0.8, "scenario_success_window": 50},
    {"alpha": 1, "scenario_success_rate": 2, "scenario_success_window": "ten"},
    None,
    [0.5],
]


def extract_outcome(data, dest):
    try:
        safetar.extract_tar_gz_safely(data, str(dest), strip_top_level=True)
    except Exception as error:  # the outcome is compared, whatever it is
        return type(error).__name__, str(error), tree(dest) if dest.exists() else None
    return None, None, tree(dest)


def curriculum_outcome(raw):
    pair = curriculum.encode_curriculum_metadata(raw)
    return (curriculum.check_curriculum(raw), pair,
            curriculum.decode_curriculum_metadata([("other", "1"), pair] if pair else []))


@pytest.mark.standard_world
def test_threads_agree_with_one_thread(tmp_path):
    expected_extract = [extract_outcome(data, tmp_path / "serial" / str(i)) for i, data in enumerate(ARCHIVES)]
    expected_curriculum = [curriculum_outcome(raw) for raw in CURRICULA]
    rounds = 6
    start = threading.Barrier(8)

    def work(n):
        if n < 8:
            start.wait()  # the first tasks all start together
        i = n % len(ARCHIVES)
        extracted = extract_outcome(ARCHIVES[i], tmp_path / "threads" / str(n))
        checked = [curriculum_outcome(raw) for raw in CURRICULA]
        return i, extracted, checked

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(work, range(len(ARCHIVES) * rounds)))
    for i, extracted, checked in results:
        assert extracted == expected_extract[i]
        assert checked == expected_curriculum
