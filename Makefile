# Thin front end over CMake: `make run` builds and runs the three programs (without
# the tests, so that it needs no test package), `make test` builds and runs
# every test, `make bench` runs the benchmarks, `make fleet-demo` a fleet of ten
# on loopback. Extra CMake settings go in
# CMAKE_FLAGS. ./setup.sh installs the packages each of them needs.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build build-programs run test bench fleet-demo clean

all: build

configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=$(1) $(CMAKE_FLAGS)

build-programs:
	$(call configure,OFF)
	cmake --build $(BUILD) -j $(JOBS)

build:
	$(call configure,ON)
	cmake --build $(BUILD) -j $(JOBS)

# tickprobe's status 1 is an unmet rule of its verdict, which is news, not a failure.
run: build-programs
	$(BUILD)/suite/test_kestrel
	$(BUILD)/physics/boundprobe
	$(BUILD)/probe/tickprobe --duration 2 || [ $$? -eq 1 ]

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/kestrel_bench
	$(BUILD)/bench/tickprobe_bench

# Ten node exporters and a Prometheus server on loopback, each exporter
# serving a tickprobe run of its own; Ctrl-C stops them all.
fleet-demo: build-programs
	/usr/bin/python3 fleet/fleet.py $(BUILD)/probe/tickprobe 10

clean:
	rm -rf $(BUILD)
