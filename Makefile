# The two commands a user needs: `make run` and `make test`. `make run` builds
# only the service; `make test` builds every target (tests and benchmarks: the
# AllocationsPerRequest test is a benchmark binary) and `make bench` the
# service and the benchmarks.
BUILD_DIR := build
ASAN_DIR := build-asan
TSAN_DIR := build-tsan
FUZZ_DIR := build-fuzz
JOBS := $(shell nproc)

# Sanitizer builds: optimised a little (plain -O0 makes the socket tests
# crawl) and with the debug information that reports need.
SANITIZED := -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DPRICELIST_BENCH=OFF \
  -DPRICELIST_WERROR=ON

# Any report ends the process with a failure (the builds also pass
# -fno-sanitize-recover=all), so ctest and the fuzzers see it as a failed run.
# Freed memory is filled at once: what the kernel reads for a send after its
# block went (which no sanitizer sees) reaches the client as filler.
export ASAN_OPTIONS := halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:max_free_fill_size=1048576
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS := halt_on_error=1:second_deadlock_stack=1

# The tests that run under ThreadSanitizer: those where threads or
# concurrent clients meet (the store under concurrent use, the connection
# loop and listener, the event loop stopped from another thread, the hostile
# clients, the soak), on both I/O engines. A ctest regex on "Suite.Test"
# names, with the epoll pass's prefix and the instantiation over loop counts.
TSAN_TESTS := ^(epoll\.)?(Loops/)?(Database|Connection[A-Za-z]*|AcceptRetry[A-Za-z]*|HostileClients|Soak|EventLoop|UringRestrictions)\.

# ThreadSanitizer maps its shadow memory at fixed addresses; on kernels with
# more address randomisation than it expects it stops with "unexpected memory
# mapping". Running without randomisation avoids that; where setarch is
# missing or not permitted the tests run as they are.
NO_ASLR := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo setarch $$(uname -m) -R)

# libFuzzer targets (tests/fuzz/<name>_fuzz.cpp, seeds in tests/fuzz/corpus/<name>/).
FUZZ_TARGETS := request_head target query price quote page_escape
FUZZ_SECONDS := 60
FUZZ_TEST_SECONDS := 5

.PHONY: deps deps-run deps-package build run package test test-release test-asan test-tsan test-fuzz fuzz fuzz-build bench format clean clean-test-root

# What each target needs from Debian, and no more (tools/install-deps.sh).
deps:
	@bash tools/install-deps.sh test
deps-run:
	@bash tools/install-deps.sh run
deps-package:
	@bash tools/install-deps.sh package

# Every target: the service, the tests and the benchmarks.
build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPRICELIST_WERROR=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the service, so the first answer does not wait for the tests and
# benchmarks to compile.
run: deps-run
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pricelist
	@echo "make run: serving on http://127.0.0.1:8000 (try /list); Ctrl-C stops it"
	./$(BUILD_DIR)/pricelist

# The Debian package of the service and its systemd unit,
# $(BUILD_DIR)/pricelist_<version>_<arch>.deb; it needs only the service built.
package: deps-package
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pricelist
	cd $(BUILD_DIR) && cpack -G DEB

# Release suite, the suite under ASan+UBSan, the concurrent tests under
# TSan, then a short run of every fuzz target.
test: build
	@$(MAKE) --no-print-directory test-release
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz

test-release:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --no-tests=error

test-asan:
	cmake -S . -B $(ASAN_DIR) $(SANITIZED) -DPRICELIST_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) --no-tests=error

# Tests are listed when ctest runs (PRE_TEST), under the same setarch as the
# tests themselves, rather than by running the binary at build time.
test-tsan:
	cmake -S . -B $(TSAN_DIR) $(SANITIZED) -DPRICELIST_SANITIZE=thread \
	  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
	cmake --build $(TSAN_DIR) -j $(JOBS) --target unit_tests
	$(NO_ASLR) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS) --no-tests=error -R '$(TSAN_TESTS)'

fuzz-build: deps
	cmake -S tests/fuzz -B $(FUZZ_DIR) -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_DIR) -j $(JOBS)

# Runs each target for FUZZ_SECONDS on its own growing corpus in $(FUZZ_DIR)
# (seeded from the repository); inputs that break a property land in
# $(FUZZ_DIR)/artifacts.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_DIR)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t && cp -n tests/fuzz/corpus/$$t/* $(FUZZ_DIR)/corpus/$$t/; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  ./$(FUZZ_DIR)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- $(FUZZ_DIR)/corpus/$$t 2>$(FUZZ_DIR)/fuzz_$$t.log \
	    || { tail -n 40 $(FUZZ_DIR)/fuzz_$$t.log; exit 1; }; \
	  grep -E '^stat::number_of_executed_units' $(FUZZ_DIR)/fuzz_$$t.log; \
	done

# A few seconds of each target on a fresh copy of the seeds.
test-fuzz: fuzz-build
	@rm -rf $(FUZZ_DIR)/test-corpus && mkdir -p $(FUZZ_DIR)/test-corpus $(FUZZ_DIR)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  cp -r tests/fuzz/corpus/$$t $(FUZZ_DIR)/test-corpus/$$t; \
	  ./$(FUZZ_DIR)/fuzz_$$t -max_total_time=$(FUZZ_TEST_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/artifacts/$$t- $(FUZZ_DIR)/test-corpus/$$t 2>$(FUZZ_DIR)/fuzz_$$t.log \
	    || { echo "fuzz: $$t FAILED"; tail -n 40 $(FUZZ_DIR)/fuzz_$$t.log; exit 1; }; \
	  echo "fuzz: $$t passed, $$(sed -n 's/^stat::number_of_executed_units: *//p' $(FUZZ_DIR)/fuzz_$$t.log) inputs"; \
	done

# Builds the Release service and the benchmark binaries (micro_bench,
# alloc_count, request_loop), then runs the load benchmark on the service
# (bench/README.md); pass options with BENCH_ARGS, e.g.
# `make bench BENCH_ARGS=--compare`.
bench: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DPRICELIST_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pricelist benchmarks
	bash bench/load $(BENCH_ARGS)

# Rewrites every C++ source (except generated ones) as .clang-format lays it
# out; the Format test checks the same files.
format: deps
	bash tools/check-format.sh --apply

clean:
	rm -rf build build-*

# The Debian root the package check builds (about 250 MB) the first time
# `make test` runs as root; the next check builds it again.
clean-test-root:
	$(if $(filter 0,$(shell id -u)),,sudo) rm -rf /var/cache/pricelist-test
