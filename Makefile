# Thin front end over CMake: `make run` builds and runs both programs,
# `make test` builds and runs every test, `make bench` runs the benchmarks.
# Extra CMake settings go in CMAKE_FLAGS.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build run test bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/suite/test_kestrel
	$(BUILD)/physics/boundprobe

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/kestrel_bench

clean:
	rm -rf $(BUILD)
