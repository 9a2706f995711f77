# Thin wrapper over scripts/setup, CMake presets and ctest.
PRESET ?= dev
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench clean

setup:
	@scripts/setup

build: setup
	@test -f build/$(PRESET)/build.ninja || cmake --preset $(PRESET)
	@cmake --build --preset $(PRESET) -j $(JOBS)

# The service in the foreground on 127.0.0.1:8765 (unless TAVIK_ADDR or
# daemon.toml says otherwise); Ctrl-C stops it.
run: setup
	@test -f build/release/build.ninja || cmake --preset release
	@cmake --build --preset release -j $(JOBS) --target tavik
	@build/release/bin/tavik serve

# The concurrency cases of every component, built again under
# ThreadSanitizer: the test programs there keep only the files holding such
# cases and list only those cases, labelled concurrency (see tavik_test).
TSAN_TESTS = StressTest|ConcurrencyTest|Concurrent|ManyThreads|Parallel

# Two builds run beside the dev build and its suite at the lowest CPU
# priority, taking only the time the others leave idle (links, cases that wait
# on processes, windows and time-outs): a check that every source of the
# release build compiles on its own, outside the unity batches of the other
# builds (scripts/check-alone), from the start, and the ThreadSanitizer build
# once the dev build is done. Their output goes to build/alone-check.log and
# build/tsan-build.log, shown when they fail.
#
# Each runs in a session of its own, to be stopped whole. The scheduler
# weighs a session as one group against the others, so the group's priority
# is lowered as well as the processes'.
IDLE = setsid -w sh -c 'echo 19 >/proc/self/autogroup 2>/dev/null; exec nice -n 19 "$$@"' idle

test: setup
	@mkdir -p build
	@set -u; \
	  $(IDLE) scripts/check-alone $(JOBS) >build/alone-check.log 2>&1 & \
	  alone=$$!; tsan_build=; \
	  trap 'kill -TERM -- -$$alone $${tsan_build:+-$$tsan_build} 2>/dev/null || true' EXIT INT TERM; \
	  $(MAKE) --no-print-directory build PRESET=$(PRESET) JOBS=$(JOBS) || exit; \
	  cmake --preset tsan -DTAVIK_TEST_FILTER='$(TSAN_TESTS)' >/dev/null || exit; \
	  $(IDLE) cmake --build --preset tsan -j $(JOBS) --target tavik_filtered_tests \
	    >build/tsan-build.log 2>&1 & \
	  tsan_build=$$!; \
	  ctest --preset $(PRESET) -j $(JOBS); suite=$$?; \
	  if [ $$suite -ne 0 ]; then exit $$suite; fi; \
	  echo "Waiting for the check that every source compiles on its own (build/alone-check.log)"; \
	  if ! wait $$alone; then \
	    if grep -aq '^FAILED' build/alone-check.log; then grep -a -A 40 '^FAILED' build/alone-check.log | head -n 200; \
	    else tail -n 60 build/alone-check.log; fi; \
	    echo "A source does not compile on its own, as the release build compiles it (above)"; exit 1; \
	  fi; \
	  echo "Waiting for the ThreadSanitizer build (build/tsan-build.log)"; \
	  if ! wait $$tsan_build; then tail -n 60 build/tsan-build.log; exit 1; fi
	@ctest --preset tsan -j $(JOBS) -L concurrency

bench: setup
	@test -f build/release/build.ninja || cmake --preset release
	@cmake --build --preset release -j $(JOBS)
	@bench/run

clean:
	@rm -rf build
