# Front door: `make run` builds and starts the endpoint, `make test` builds and
# runs every test; both are the scripts ./run.sh and ./test.sh, which work
# without make. `make install` (PREFIX, DESTDIR) installs the endpoint, its
# tools, the catalog and the systemd unit.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
PREFIX ?= /usr/local
export JOBS BUILD ASAN_BUILD

.PHONY: all build build-asan run test test-normal test-asan install bench clean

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

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

bench: build

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
