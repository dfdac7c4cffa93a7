# Front door: `make run` builds and starts the endpoint, `make test` builds and runs every test.
# `make fuzz` fuzzes every decoder of outside input for FUZZ_SECONDS each (clang only).
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build build-asan run test test-normal test-asan test-fuzz fuzz fuzz-merge bench clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DETVN_SANITIZE=ON >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	@echo "Starting the endpoint from $(BUILD)/stage (Ctrl-C stops it)"
	exec ./$(BUILD)/stage/endpoint

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# Both builds above replay every fuzz corpus as tests; this fuzzes briefly
# where clang is installed and says so where it is not.
test-fuzz:
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) tests/fuzz/run.sh 10

test: test-normal test-asan test-fuzz

fuzz:
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) tests/fuzz/run.sh $(FUZZ_SECONDS)

# Keeps what the last fuzz runs found (only inputs that add coverage) in tests/fuzz/corpus.
fuzz-merge:
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) tests/fuzz/run.sh --merge

bench: build

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
