# Thin wrapper over CMake presets. Every target installs missing Debian packages first.
JOBS ?= $(shell nproc)

.PHONY: all deps build test sanitize bench clean demo

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

sanitize: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug

bench: build
	@set -e; for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-debug

# Runs the agent against the RK7 and backend simulators and shows its log.
demo: build
	scripts/demo.sh
