# Sourced by scripts/fuzz and scripts/fuzz-all: the fuzzing venv and one run.
# VENV overrides the venv (default .venv-fuzz); FUZZ_NO_BUILD=1 skips the build.
VENV="${VENV:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv-fuzz}"
source "$(dirname "${BASH_SOURCE[0]}")/_env.sh"

FUZZ_TARGETS=(parts archive engines curriculum_check curriculum_decode curriculum_encode curriculum_gc)
# The last atheris release with a binary wheel for CPython 3.10; later ones
# build from source.  The wheel ships libFuzzer and an ASan runtime with it.
ATHERIS="atheris==2.3.0"

# Builds the package into the fuzzing venv.  With clang, both extension
# modules are instrumented for coverage (-fsanitize=fuzzer-no-link) and built
# with ASan and UBSan, to run under the ASan-with-libFuzzer runtime that
# atheris ships; without clang only the Python code is covered.
prepare_fuzz_venv() {
  if ! command -v clang++ >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "fuzz: installing clang"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null || true
  fi
  if [ ! -x "$VENV/bin/python" ]; then
    local python
    python="$(find_python)" || return 1
    "$python" -m venv "$VENV"
  fi
  "$VENV/bin/python" -m pip install --quiet --upgrade pip
  "$VENV/bin/python" -m pip install --quiet --only-binary=:all: "$ATHERIS"
  # The zlib-ng the shipped build inflates with, prebuilt (not instrumented).
  prepare_inflater
  if command -v clang++ >/dev/null 2>&1; then
    CC=clang CXX=clang++ "$VENV/bin/python" -m pip install --quiet "$ROOT" \
      -C cmake.define.KORVEX_FUZZ=ON -C cmake.define.KORVEX_SANITIZE=ON \
      -C cmake.build-type=RelWithDebInfo -C build-dir=build/fuzz
    echo native > "$VENV/korvex-fuzz-build"
  else
    echo "fuzz: clang is not available: the extension modules are NOT instrumented;" \
      "coverage guidance comes from Python code only" >&2
    "$VENV/bin/python" -m pip install --quiet "$ROOT" -C build-dir=build/fuzz-plain
    echo python > "$VENV/korvex-fuzz-build"
  fi
  rm -rf "$ROOT/build/fuzz-seeds"
  "$VENV/bin/python" "$ROOT/fuzz/make_seeds.py" "$ROOT/build/fuzz-seeds"
}

# run_target TARGET SECONDS [libFuzzer options...]: fuzzes one target, keeping
# its corpus in fuzz/corpus/TARGET and any failing input in
# fuzz/artifacts/TARGET; first replays the committed regression inputs.
run_target() {
  local target="$1" seconds="$2"
  shift 2
  local script="$ROOT/fuzz/fuzz_$target.py"
  [ -f "$script" ] || { echo "fuzz: no target '$target' (one of: ${FUZZ_TARGETS[*]})" >&2; return 2; }
  local corpus="$ROOT/fuzz/corpus/$target" artifacts="$ROOT/fuzz/artifacts/$target"
  local seeds="$ROOT/build/fuzz-seeds/$target" regressions="$ROOT/fuzz/regressions/$target"
  mkdir -p "$corpus" "$artifacts" "$seeds"
  local -a preload=()
  if [ "$(cat "$VENV/korvex-fuzz-build" 2>/dev/null)" = native ]; then
    local runtime
    runtime="$("$VENV/bin/python" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so"
    # The preloaded libFuzzer looks for a custom mutator only among the objects loaded with it, so
    # the atheris module that defines one is preloaded too for a target that sets one; without it
    # libFuzzer mutates the input's bytes itself and the target's mutator is never called.
    if grep -q 'custom_mutator=' "$script"; then
      runtime+=" $("$VENV/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("atheris.custom_mutator").origin)')"
    fi
    preload=(LD_PRELOAD="$runtime")
  fi
  local -a run=(env "${preload[@]}" PYTHONMALLOC=malloc
    ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=32:halt_on_error=1:print_stacktrace=1"
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    "$VENV/bin/python" "$script")
  local max_len=4096
  case "$target" in archive | engines) max_len=65536 ;; esac
  if compgen -G "$regressions/*" >/dev/null; then
    echo "fuzz $target: replaying $(ls "$regressions" | wc -l) regression input(s)"
    (cd "$ROOT/fuzz" && "${run[@]}" -runs=1 "$regressions"/*) >"$artifacts/regressions.log" 2>&1 || {
      cat "$artifacts/regressions.log" >&2
      echo "fuzz $target: a regression input failed" >&2
      return 1
    }
  fi
  local log="$artifacts/last-run.log" status=0
  (cd "$ROOT/fuzz" && "${run[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$corpus" "$seeds") \
    >"$log" 2>&1 || status=$?
  local runs cov
  runs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | tail -n 1 || true)
  cov=$(grep -oE '(INITED|DONE|NEW|REDUCE|pulse).*cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  if [ "$status" -ne 0 ]; then
    grep -v '^INFO:\|^#[0-9]' "$log" | tail -n 60 >&2
    echo "fuzz $target: FAILED (status $status); log $log; inputs in $artifacts" >&2
    return 1
  fi
  echo "fuzz $target: ${runs:-no summary} ($seconds s asked), ${cov:-no coverage line}," \
    "corpus $(ls "$corpus" | wc -l) inputs, build $(cat "$VENV/korvex-fuzz-build")"
}
