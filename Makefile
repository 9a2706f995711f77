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

# Concurrency tests of every component that has them, built again under
# ThreadSanitizer; ctest picks them out by name.
TSAN_TARGETS = logstore_test history_test http_test process_test asrmodels_test modelinstall_test \
               vstore_test vsearch_test db_test sqlite_test obs_test log_test scan_test \
               fswatch_test watcher_test embedding_test vlm_test mcp_test update_test \
               doctor_test server_test clip_test embedmodels_test clipmodels_test multimodal_test \
               indexer_test adsync_test app_test testsupport_test
TSAN_TESTS = StressTest|ConcurrencyTest|Concurrent|ManyThreads|Parallel
# The multimodal engine's runs hand buffers to ONNX Runtime's own thread
# pool, which ThreadSanitizer cannot follow inside the uninstrumented library.
TSAN_SKIP = GemmaEngineConcurrencyTest

test: build
	@ctest --preset $(PRESET) -j $(JOBS)
	@test -f build/tsan/build.ninja || cmake --preset tsan
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@ctest --preset tsan -j $(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_SKIP)'

bench: setup
	@test -f build/release/build.ninja || cmake --preset release
	@cmake --build --preset release -j $(JOBS)
	@bench/run

clean:
	@rm -rf build
