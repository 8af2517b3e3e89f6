#!/usr/bin/env bash
# Builds every libFuzzer target (executables named fuzz_*) with clang 16 into build-fuzz/ and runs
# each for a number of seconds. Crashes, leaks, sanitizer reports and hangs count as failures;
# the script reports them all and exits non-zero when there was any.
#   scripts/fuzz.sh [seconds-per-target, default 60] [target-name ...]
# Each target keeps its corpus in build-fuzz/corpus/<name>; the folders "seeds" and "regressions"
# beside the target's CMakeLists.txt, when there are any, are read as extra starting inputs (the
# test build replays both: an input that once found a fault goes into "regressions"). Failing inputs are written
# to build-fuzz/artifacts/<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
case $seconds in '' | *[!0-9]*)
  echo "usage: $0 [seconds-per-target] [target-name ...]" >&2
  exit 2
  ;;
esac

build=build-fuzz
# Instrument every library for coverage and the sanitizers, not only the fuzz executables, so
# that the fuzzer sees into the code under test.
# The define that makes std::expected usable with clang 16 redefines a built-in macro; clang 16
# names that warning -Wmacro-redefined.
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -Wno-macro-redefined"
cmake -S . -B "$build" -G Ninja -DDOVRA_FUZZ=ON -DDOVRA_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$sanitize" -DCMAKE_CXX_FLAGS="$sanitize" >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets found" >&2
  exit 1
fi
cmake --build "$build" -j2 --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for name in "${targets[@]}"; do
  exe=$(find "$build/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "== $name: executable not found" >&2
    failed+=("$name")
    continue
  fi
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  extra=()
  while IFS= read -r cml; do
    for folder in seeds regressions; do
      [ -d "$(dirname "$cml")/$folder" ] && extra+=("$(dirname "$cml")/$folder")
    done
  done < <(grep -rlE "NAME[[:space:]]+$name([[:space:]]|\$)" fuzz --include=CMakeLists.txt || true)

  echo "== $name: ${seconds}s"
  log=$build/$name.log
  if "$exe" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "${extra[@]}" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | sed 's/^/   /' || true
  else
    echo "== $name: FAILED (log $log)" >&2
    grep -E 'ERROR|runtime error|Test unit written|SUMMARY' "$log" | head -n 20 | sed 's/^/   /' >&2 || true
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found failures in: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds}s without a failure"
