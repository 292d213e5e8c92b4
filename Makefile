# Thin wrapper over CMake presets. Every target installs missing Debian packages first.
JOBS ?= $(shell nproc)

.PHONY: all deps build test sanitize tsan bench clean demo fuzz build-sanitize build-tsan build-fuzz \
	thread-safety lint format package

all: build

deps:
	@scripts/install-deps.sh

# The release build links the static HTTP(S)-only libcurl of scripts/linux/build-curl.sh
# (built once into its cache); the sanitizer and fuzz builds keep the system's libcurl.
build: deps
	curl_prefix=$$(scripts/linux/build-curl.sh) && \
	  cmake --preset default -DTAVRIX_CURL_PREFIX="$$curl_prefix" >/dev/null
	cmake --build --preset default -j $(JOBS)

# The Debian package build/tavrix_<version>_<arch>.deb of the release build
# (scripts/linux/build-deb.sh): /usr/bin/tavrix, the agent's folder /var/lib/tavrix and the
# systemd unit pellar-rk7-tavrix.service.
package: build
	scripts/linux/build-deb.sh build/tavrix \
	  $$(sed -n 's/^TAVRIX_VERSION:STRING=//p' build/CMakeCache.txt) build

# The unit tests (a loop of seconds), then the end-to-end tests, which mostly wait on the
# agent's intervals and so run E2E_JOBS at a time.
E2E_JOBS ?= 8
# Under the sanitizers every agent and simulator costs several times the CPU, so fewer run
# side by side (their timing checks must not starve on a 2-core machine).
E2E_SANITIZER_JOBS ?= 4
test: build
	ctest --preset default -L unit
	ctest --preset default -L e2e -j $(E2E_JOBS)

# Debug build with AddressSanitizer and UBSan, and every test under it.
sanitize: build-sanitize
	ctest --preset debug -L unit
	ctest --preset debug -L e2e -j $(E2E_SANITIZER_JOBS)

build-sanitize: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

# Debug build with ThreadSanitizer, and every test under it.
tsan: build-tsan
	ctest --preset tsan -L unit
	ctest --preset tsan -L e2e -j $(E2E_SANITIZER_JOBS)

build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

# Builds the fuzz targets (ASan+UBSan) and runs each for FUZZ_SECONDS on its own corpus,
# starting from the seed inputs in fuzz/seeds/<target> where there are some, FUZZ_JOBS
# targets at a time (scripts/run-fuzz.sh).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
fuzz: build-fuzz
	@scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

build-fuzz: deps
	@scripts/install-deps.sh scripts/fuzz-packages.txt
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_BUILD_FUZZ=ON \
	  -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_BENCH=OFF -DTAVRIX_BUILD_SIMS=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target $(notdir $(basename $(wildcard fuzz/*_fuzz.cc)))

# The format check (scripts/check-format.sh): every tracked C++ file as clang-format writes it.
# `make format` rewrites the files that differ.
lint:
	@scripts/install-deps.sh scripts/lint-packages.txt
	@scripts/check-format.sh

format:
	@scripts/install-deps.sh scripts/lint-packages.txt
	@scripts/check-format.sh --fix

# Clang's lock analysis (-Wthread-safety, an error like every warning here) over the libraries
# and the unit tests: every GUARDED_BY field read or written without its mutex, and every
# REQUIRES helper called without it, fails the build. The unit-test programs are built (the
# libraries with them), not run; the end-to-end program is left out. The deprecation warnings
# are off because clang flags libstdc++ 12's own use of get_temporary_buffer; GCC's builds
# still report ours.
thread-safety: deps
	@scripts/install-deps.sh scripts/thread-safety-packages.txt
	cmake --preset thread-safety >/dev/null
	cmake --build --preset thread-safety -j $(JOBS) --target $$(cmake --build --preset \
	  thread-safety --target help | sed -n 's/^\.\.\. \(.*_test\)$$/\1/p' | grep -vx e2e_test)

bench: build
	@set -e; for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-debug build-tsan build-fuzz build-thread-safety

# Runs the agent against the RK7 and backend simulators and shows its log.
demo: build
	scripts/demo.sh

# The Windows cross-build (make windows); see windows.mk.
include windows.mk
