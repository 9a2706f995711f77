# Thin wrapper over scripts/setup, CMake presets and ctest.
PRESET ?= dev
JOBS ?= $(shell nproc)

.PHONY: setup build run test bench clean

setup:
	@scripts/setup

build: setup
	@test -f build/$(PRESET)/build.ninja || cmake --preset $(PRESET)
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: setup
	@test -f build/release/build.ninja || cmake --preset release
	@cmake --build --preset release -j $(JOBS) --target tavik
	@build/release/bin/tavik version

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench: setup
	@test -f build/release/build.ninja || cmake --preset release
	@cmake --build --preset release -j $(JOBS)
	@bench/run

clean:
	@rm -rf build
