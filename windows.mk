# Windows cross-build (x86_64-w64-mingw32 with Debian's mingw-w64): tavrix.exe and the
# unit tests, built statically, the tests run under wine. Included by the Makefile.
#
#   make windows         everything below, from nothing if need be
#   make windows-deps    packages, Debian source entries, the cross-built libraries
#                        (cached outside the clone, see scripts/windows/build-deps.sh)
#   make windows-build   configure and build in $(WIN_BUILD); check the executables' imports;
#                        the installer $(WIN_BUILD)/tavrix-<version>-x64.msi (wixl)
#   make windows-test    the unit tests under wine (ctest)
#   make windows-smoke   tavrix.exe under wine: version, usage, DPAPI, service verbs
#   make windows-msi-test  the installer under wine: install with enrollment, upgrade,
#                        uninstall (scripts/windows/msi-test.sh)
#   make windows-e2e     the venue scenario (Linux e2e_test) against the .exe programs under
#                        wine: enroll, service, orders, commands, restart, backend outage
#   make windows-clean   remove $(WIN_BUILD) (the library cache stays)
WIN_BUILD ?= build-windows
WIN_JOBS ?= $(shell nproc)
WIN_NICE ?= nice -n 19
WIN_SCRIPTS := scripts/windows

.PHONY: windows windows-deps windows-build windows-test windows-smoke windows-msi-test windows-e2e \
	windows-clean

windows: windows-build
	JOBS=$(WIN_JOBS) $(WIN_SCRIPTS)/test.sh $(WIN_BUILD)
	$(WIN_SCRIPTS)/smoke.sh $(WIN_BUILD)
	$(WIN_SCRIPTS)/msi-test.sh $(WIN_BUILD)
	$(MAKE) windows-e2e

windows-deps:
	@$(WIN_SCRIPTS)/setup.sh
	@JOBS=$(WIN_JOBS) $(WIN_NICE) $(WIN_SCRIPTS)/build-deps.sh >/dev/null

windows-build: windows-deps
	@# A build configured against another library prefix would keep finding the old one.
	@prefix=$$($(WIN_SCRIPTS)/build-deps.sh --prefix); \
	if [ -f $(WIN_BUILD)/CMakeCache.txt ] && \
	   ! grep -qxF "TAVRIX_MINGW_PREFIX:PATH=$$prefix" $(WIN_BUILD)/CMakeCache.txt; then \
	  rm -rf $(WIN_BUILD)/CMakeCache.txt $(WIN_BUILD)/CMakeFiles; \
	fi
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake \
	  -DTAVRIX_MINGW_PREFIX=$$($(WIN_SCRIPTS)/build-deps.sh --prefix) \
	  -DCMAKE_BUILD_TYPE=Release -DTAVRIX_BUILD_BENCH=OFF >/dev/null
	$(WIN_NICE) cmake --build $(WIN_BUILD) -j $(WIN_JOBS)
	$(WIN_SCRIPTS)/check-imports.sh $$(find $(WIN_BUILD) -name CMakeFiles -prune -o -name wine -prune -o -name '*.exe' -print)
	version=$$(sed -n 's/^TAVRIX_VERSION:STRING=//p' $(WIN_BUILD)/CMakeCache.txt) && \
	  $(WIN_SCRIPTS)/build-msi.sh $(WIN_BUILD)/tavrix.exe $$version $(WIN_BUILD)/tavrix-$$version-x64.msi

windows-test:
	JOBS=$(WIN_JOBS) $(WIN_SCRIPTS)/test.sh $(WIN_BUILD)

windows-smoke:
	$(WIN_SCRIPTS)/smoke.sh $(WIN_BUILD)

windows-msi-test:
	$(WIN_SCRIPTS)/msi-test.sh $(WIN_BUILD)

# The scenario runs in the Linux e2e_test (already built by `make test` in CI).
windows-e2e:
	cmake --preset default >/dev/null && cmake --build --preset default -j $(WIN_JOBS) --target e2e_test
	$(WIN_SCRIPTS)/e2e.sh $(WIN_BUILD) build

windows-clean:
	rm -rf $(WIN_BUILD)
