# Front door: `make run` builds and starts the endpoint, `make test` builds and
# runs every test; both are the scripts ./run.sh and ./test.sh, which work
# without make. `make install` (PREFIX, DESTDIR) installs the endpoint, its
# tools, the catalog and the systemd unit. `make fuzz` fuzzes every decoder of
# outside input for FUZZ_SECONDS each (clang only).
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local
export JOBS BUILD ASAN_BUILD FUZZ_BUILD

.PHONY: all build build-asan run test test-normal test-asan test-fuzz fuzz fuzz-merge install bench clean

all: build

build:
	.ci/build normal

build-asan:
	.ci/build asan

run:
	./run.sh

test:
	./test.sh

test-normal:
	./test.sh normal

test-asan:
	./test.sh asan

# Both builds above replay every fuzz corpus as tests; this fuzzes briefly
# where clang is installed and says so where it is not.
test-fuzz:
	./test.sh fuzz

fuzz:
	tests/fuzz/run.sh $(FUZZ_SECONDS)

# Keeps what the last fuzz runs found (only inputs that add coverage) in tests/fuzz/corpus.
fuzz-merge:
	tests/fuzz/run.sh --merge

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

bench: build

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
