# Thin wrapper over CMake presets. Every target installs missing Debian packages first.
JOBS ?= $(shell nproc)

.PHONY: all deps build test sanitize tsan bench clean demo fuzz build-sanitize build-tsan build-fuzz

all: build

deps:
	@scripts/install-deps.sh

# The release build links the static HTTP(S)-only libcurl of scripts/linux/build-curl.sh
# (built once into its cache); the sanitizer and fuzz builds keep the system's libcurl.
build: deps
	curl_prefix=$$(scripts/linux/build-curl.sh) && \
	  cmake --preset default -DTAVRIX_CURL_PREFIX="$$curl_prefix" >/dev/null
	cmake --build --preset default -j $(JOBS)

# The unit tests (a loop of seconds), then the end-to-end tests, which mostly wait on the
# agent's intervals and so run E2E_JOBS at a time.
E2E_JOBS ?= 8
test: build
	ctest --preset default -L unit
	ctest --preset default -L e2e -j $(E2E_JOBS)

# Debug build with AddressSanitizer and UBSan, and every test under it.
sanitize: build-sanitize
	ctest --preset debug -L unit
	ctest --preset debug -L e2e -j $(E2E_JOBS)

build-sanitize: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

# Debug build with ThreadSanitizer, and every test under it.
tsan: build-tsan
	ctest --preset tsan -L unit
	ctest --preset tsan -L e2e -j $(E2E_JOBS)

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

bench: build
	@set -e; for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-debug build-tsan build-fuzz

# Runs the agent against the RK7 and backend simulators and shows its log.
demo: build
	scripts/demo.sh

# The Windows cross-build (make windows); see windows.mk.
include windows.mk
