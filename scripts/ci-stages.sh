#!/usr/bin/env bash
# The CI stages that follow the test suite: the comparison of CMake's source lists and flags with
# Android.bp's and TEST_MAPPING's, the suite under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer (clang), the suite cross-built for arm64 and run under qemu-user, each fuzz
# target for a bounded time, clang-tidy on the library's sources and the clang-format check.
# Installs what it needs from Debian's packages. Every stage runs; the time each took is printed,
# and the script fails when any stage failed.
#
#   scripts/ci-stages.sh [stage ...]   stages: lists asan-ubsan tsan aarch64 fuzz tidy format
#                                      (default all)
#   FUZZ_SECONDS=60                    run time of each fuzz target
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
suite_limit=1500  # seconds; a hung suite must not eat CI's 90 minutes
all_stages=(lists asan-ubsan tsan aarch64 fuzz tidy format)

# What the stages need beyond the test suite's packages, installed through scripts/setup.sh (which
# enables the arm64 architecture for the :arm64 packages). The lists stage needs none of them.
install_packages() {
  local s extra=0
  for s in "${stages[@]}"; do [ "$s" = lists ] || extra=1; done
  [ "$extra" -eq 1 ] || {
    scripts/setup.sh
    return
  }
  scripts/setup.sh \
    clang clang-tidy clang-format libclang-rt-dev \
    qemu-user-static g++-aarch64-linux-gnu binutils-aarch64-linux-gnu \
    android-liblog-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libfuse3-dev:arm64
}

# Configures and builds a preset, runs its test preset; then looks for sanitizer reports in the
# output of every test, passing ones included (a report in a child process whose status a test
# does not look at would otherwise go unseen).
suite() {
  local preset=$1
  shift
  cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$jobs" >"out/$preset-build.log" 2>&1 || {
    tail -50 "out/$preset-build.log"
    return 1
  }
  local rc=0
  timeout --kill-after=30 "$suite_limit" ctest --preset "$preset" -j "$jobs" "$@" || rc=1
  local log=out/$preset/Testing/Temporary/LastTest.log
  if grep -nE 'ERROR: (Address|Leak)Sanitizer|runtime error:|WARNING: ThreadSanitizer' \
    "$log" | head -20 | grep .; then
    echo "ci: sanitizer reports in $log (lines above)"
    rc=1
  fi
  return "$rc"
}

# CMake's lists and flags for the library against Android.bp's, the tool's, the fixtures' and the
# test groups' files against its other modules and TEST_MAPPING, and every source file built
# (cmake/CheckBuildLists.cmake, which runs cmake/check_build_lists.py): the library alone
# configured with the host's compiler, no build.
stage_lists() {
  rm -rf out/lists
  cmake -S . -B out/lists -DQEN_WERROR=ON -DQEN_BUILD_TESTS=OFF -DQEN_BUILD_BENCHMARKS=OFF \
    -DQEN_BUILD_TOOLS=OFF >out/lists-configure.log 2>&1 || {
    tail -20 out/lists-configure.log
    return 1
  }
  cmake -DLISTS=out/lists/build-lists.cmake -P cmake/CheckBuildLists.cmake
}

stage_asan-ubsan() { suite asan-ubsan; }
stage_tsan() { suite tsan; }
# Every test, under qemu-user through CTest's emulator (the qen tool's tests start the tool
# through it as well).
stage_aarch64() { suite aarch64; }

fuzz_max_len() {
  case $1 in
    path) echo 9000 ;;         # a base and a name of more than 4,096 characters each
    make_dir) echo 4300 ;;     # just past the 4,096-character limit
    fd_registry) echo 16384 ;; # operation sequences with long paths
    *) echo 4096 ;;
  esac
}

# One target in its own folder. The directory-chain target works on a tmpfs in a private mount
# namespace where it may (root), which makes it faster and keeps its files off the disk.
fuzz_one() {
  local target=$1 work=$root/out/fuzz/run/$1
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  local cmd=("$root/out/fuzz/fuzz/${target}_fuzzer" -max_total_time="$fuzz_seconds"
    -max_len="$(fuzz_max_len "$target")" -timeout=60 -print_final_stats=1
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$root/fuzz/corpus/$target")
  cd "$work" || return 1
  if [ "$target" = make_dir ] && unshare --mount --propagation private true 2>/dev/null; then
    QEN_FUZZ_TMPDIR=$work/tmp unshare --mount --propagation private \
      sh -c 'mount -t tmpfs -o size=1g qen-fuzz "$QEN_FUZZ_TMPDIR" && exec "$@"' sh "${cmd[@]}"
  else
    QEN_FUZZ_TMPDIR=$work/tmp "${cmd[@]}"
  fi >"$work/log.txt" 2>&1
}

stage_fuzz() {
  cmake --preset fuzz >/dev/null &&
    cmake --build --preset fuzz --target fuzzers -j "$jobs" >out/fuzz-build.log 2>&1 || {
    tail -50 out/fuzz-build.log
    return 1
  }
  local targets=() t
  for t in fuzz/*_fuzzer.cpp; do
    t=${t#fuzz/}
    targets+=("${t%_fuzzer.cpp}")
  done
  # As many targets at a time as there are cores, each for its full time.
  local -A pids=()
  for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    (fuzz_one "$t") &
    pids[$t]=$!
  done
  local rc=0 work
  for t in "${targets[@]}"; do
    work=out/fuzz/run/$t
    if wait "${pids[$t]}"; then
      echo "ci: fuzz $t: $(grep -E '^Done [0-9]+ runs' "$work/log.txt"), \
$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$work/log.txt" | tail -1)"
    else
      echo "ci: fuzz $t FAILED; the end of its log, then the input(s) that failed:"
      tail -40 "$work/log.txt"
      ls -l "$work/artifacts"
      rc=1
    fi
  done
  return "$rc"
}

# On the library's sources, with the clang build's compile database; .clang-tidy picks the checks
# and takes in the headers under src/. Any finding fails the stage.
stage_tidy() {
  [ -f out/asan-ubsan/compile_commands.json ] || cmake --preset asan-ubsan >/dev/null || return 1
  find src -name '*.cpp' -print0 | sort -z |
    xargs -0 -P "$jobs" -n 1 clang-tidy -p out/asan-ubsan --quiet --warnings-as-errors='*' 2>&1 |
    grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter'
  return "${PIPESTATUS[2]}"
}

# Every C++ file of the tree (as git tracks it) in the house format; nothing is changed.
stage_format() {
  git ls-files -- src include tests tools fuzz bench | grep -E '\.(c|cc|cpp|h|hpp)$' |
    xargs clang-format --dry-run -Werror
  local status=("${PIPESTATUS[@]}")
  [ "${status[0]}" -eq 0 ] && [ "${status[2]}" -eq 0 ]
}

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
  declare -F "stage_$s" >/dev/null || {
    echo "ci: unknown stage $s (stages: ${all_stages[*]})"
    exit 2
  }
done

begin=$(date +%s)
install_packages || {
  echo "ci: could not install the packages the stages need"
  exit 1
}
echo "ci: packages ready in $(($(date +%s) - begin)) s"
mkdir -p out
results=()
failed=0
for s in "${stages[@]}"; do
  echo "=== ci: stage $s"
  start=$(date +%s)
  if (cd "$root" && "stage_$s"); then result=ok; else result=FAILED failed=1; fi
  seconds=$(($(date +%s) - start))
  echo "=== ci: stage $s: $result in $seconds s"
  results+=("$(printf '%-12s %-7s %5d s' "$s" "$result" "$seconds")")
done
echo "=== ci: stages on $jobs cores ($(($(date +%s) - begin)) s with the package check):"
printf 'ci:   %s\n' "${results[@]}"
exit $failed
