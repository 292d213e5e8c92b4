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

# Runs the agent in a scratch folder beside the build and shows its first log lines.
demo: build
	@rm -rf build/demo && mkdir -p build/demo && cp build/tavrix build/demo/
	@cd build/demo && (./tavrix run || true)
	@echo "--- build/demo/logs/tavrix.log"; head -n 20 build/demo/logs/tavrix.log
