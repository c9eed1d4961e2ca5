# The two commands a user needs: `make run` and `make test`.
BUILD_DIR := build
JOBS := $(shell nproc)

.PHONY: deps build run test bench fuzz clean

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/pricelist

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Load benchmark of the Release service (bench/README.md); pass options with
# BENCH_ARGS, e.g. `make bench BENCH_ARGS=--compare`.
bench: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pricelist
	bash bench/load $(BENCH_ARGS)

clean:
	rm -rf build build-*
