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

test: build
	@ctest --preset $(PRESET) -j $(JOBS)
	@cmake --preset tsan -DTAVIK_TEST_FILTER='$(TSAN_TESTS)' >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target tavik_filtered_tests
	@ctest --preset tsan -j $(JOBS) -L concurrency

bench: setup
	@test -f build/release/build.ninja || cmake --preset release
	@cmake --build --preset release -j $(JOBS)
	@bench/run

clean:
	@rm -rf build
