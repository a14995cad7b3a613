# Convenience wrapper over CMake. `make run` and `make test` set up what is
# missing, build, and run the agent (built alone) or every test (all built);
# `make package` builds the agent alone and packs the Debian package (`make
# package ARCH=arm64` or armhf from a cross build),
# `make test-cross` the black-box tests against the arm64 and armhf agents
# under qemu (`make test-cross-unit` the armhf unit tests), `make dist` the
# release tarballs, `make test-container` the container recipe, `make
# test-bare-root` the amd64 tarball in a root with only busybox.
# `make test-asan`, `make test-tsan` and `make fuzz` are the reliability
# checks that CI runs as well. Each check's build and run are targets of
# their own too (`asan-build`, `test-asan-run`, ...), which CI starts apart.
BUILD ?= build
JOBS ?= $(shell nproc)
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 15
# The tests where threads meet: the black-box sessions (concurrent
# requests, hostile clients, a hanging child), the virtualization cache,
# the statfs calls, the command runner (and what children inherit), the
# output writer (and each line before its answer), the accepting loop,
# the heap trimmer, the route tests (name lookups on the pool, traces
# side by side, a client that goes away) and the throughput tests (the
# WebSocket beside the test, a client that leaves, one test at a time).
TSAN_TESTS = RunningAgent|MetricsOn|AcceptLoop|LineBeforeAnswer|HostileClients|SlowChildren|Secrets|Concurrent|ProbeVirtualization|StatfsWithin|StatfsHelper|HungFilesystem|RunCommand|OutputThread|WriteAll|HeapTrimmer|BlockedOutput|AgentChildren|Resolver|MtrOn|MtrNames|Iperf3On|Iperf3Client

.PHONY: setup configure build agent run test package clean test-asan test-tsan fuzz

setup:
	./scripts/setup

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: setup $(BUILD)/CMakeCache.txt

# Everything: the agent and every test program.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The agent alone, without the test programs (which take minutes to compile).
agent: configure
	cmake --build $(BUILD) -j $(JOBS) --target brisvane

# The agent on RUN_PORT with a key made once and kept in $(BUILD)/run/
# (scripts/run-agent); it prints the curl line that asks it for a status.
RUN_PORT ?= 8080
run: agent
	./scripts/run-agent $(BUILD) $(RUN_PORT)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Debian package in $(BUILD): brisvane_<version>_<arch>.deb. With ARCH=arm64
# or ARCH=armhf, from that cross build, in build-<arch>. CPack packs through
# the install script (stripped, as CPACK_STRIP_FILES has it), so that it
# does not build every test program first, as its usual project install does.
ARCH ?=
PACK_DIR = $(if $(ARCH),build-$(ARCH),$(BUILD))
PACK = cd $(PACK_DIR) && cpack -D CPACK_INSTALL_CMAKE_PROJECTS= \
  -D CPACK_INSTALL_SCRIPTS="$$(pwd)/cmake_install.cmake" -D CMAKE_INSTALL_DO_STRIP=1
ifeq ($(ARCH),)
package: agent
else
package: cross-$(ARCH)
endif
	./scripts/setup dpkg-dev
	$(PACK)

# Static agents for arm64 and armhf in build-<arch>/, cross-compiled with
# Debian's cross toolchains and multiarch libraries (scripts/setup-cross).
CROSS_ARCHES = arm64 armhf
# The armhf release agent is compiled as a user's clone compiles it, from
# absolute paths that -ffile-prefix-map then maps: with CCACHE_BASEDIR set,
# ccache would pass relative ones instead, and the armhf line tables (DWARF
# 3, made by the assembler) then list the main source once less, so that
# its build ID differs from a build without the cache. The amd64 and arm64
# objects are the same either way, and the static amd64 agent takes most of
# its objects from the cache that the test build filled.
release_env_armhf = CCACHE_BASEDIR=
triplet_arm64 = aarch64-linux-gnu
triplet_armhf = arm-linux-gnueabihf
.PHONY: cross test-cross dist build-static/brisvane
cross: $(addprefix cross-,$(CROSS_ARCHES))
cross-%: setup
	./scripts/setup-cross $*
	cmake -S . -B build-$* -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(triplet_$*).cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVANE_STATIC=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
	$(release_env_$*) cmake --build build-$* -j $(JOBS) --target brisvane

# The black-box tests, built here, against each cross-built agent under
# qemu-user (binfmt_misc); limits stretched for emulation. A label or a
# pattern that selects no test is an error (ctest passes it otherwise).
QEMU_TIME_SCALE ?= 4
# Each check below is its build (*-build) and its run (*-run), which CI
# (.ci/run) starts apart: the builds one after another beside the runs.
.PHONY: cross-build test-cross-run
test-cross: build cross-build
	@$(MAKE) --no-print-directory test-cross-run
cross-build: cross
	for arch in $(CROSS_ARCHES); do \
	  cmake --build build-$$arch -j $(JOBS) --target brisvane-short-limits || exit 1; \
	done
test-cross-run:
	for arch in $(CROSS_ARCHES); do \
	  echo "black-box tests against the $$arch agent (qemu-user)"; \
	  (cd $(BUILD) && BRISVANE_AGENT=$(CURDIR)/build-$$arch/brisvane \
	    BRISVANE_SHORT_LIMITS_AGENT=$(CURDIR)/build-$$arch/brisvane-short-limits \
	    BRISVANE_TIME_SCALE=$(QEMU_TIME_SCALE) ctest -L blackbox --no-tests=error --output-on-failure -j $(JOBS)) \
	  || exit 1; \
	  echo "Debian package for $$arch"; \
	  sh tests/packaging/deb_test.sh build-$$arch || exit 1; \
	done

# The unit tests of the 32-bit armhf build, under qemu-user: where 32-bit
# longs, size_t and time_t would show in the arithmetic.
UNIT_TESTS = test_common test_json test_sysreadings test_stat test_nettest test_api test_startup
.PHONY: test-cross-unit cross-unit-build test-cross-unit-run
test-cross-unit: cross-armhf
	@$(MAKE) --no-print-directory cross-unit-build
	@$(MAKE) --no-print-directory test-cross-unit-run
cross-unit-build:
	cmake --build build-armhf -j $(JOBS) --target $(UNIT_TESTS)
test-cross-unit-run:
	cd build-armhf && BRISVANE_TIME_SCALE=$(QEMU_TIME_SCALE) ctest -L unit --no-tests=error --output-on-failure -j $(JOBS)

# The container recipe (contrib/container) under podman and systemd-nspawn,
# around the static amd64 agent that `make dist` packs.
.PHONY: test-container
test-container: build-static/brisvane
	sh tests/system/container_test.sh build-static/brisvane $(CURDIR)
# The amd64 release tarball (the same bytes as dist/'s) unpacked in a root
# that holds nothing else but a static busybox, with the host's /proc and /sys.
.PHONY: test-bare-root
test-bare-root: build-static/brisvane
	./scripts/make-dist build-static/dist amd64=build-static > /dev/null
	sh tests/system/bare_root_test.sh build-static/dist/brisvane-*-linux-amd64.tar.gz
# The same commit cloned into another folder builds the same three
# tarballs (compiler cache off there).
.PHONY: test-reproducible
test-reproducible: dist
	@$(MAKE) --no-print-directory test-reproducible-run
.PHONY: test-reproducible-run
test-reproducible-run:
	sh tests/packaging/reproducible_test.sh . dist
build-static/brisvane: setup
	cmake -S . -B build-static -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVANE_STATIC=ON -DBUILD_TESTING=OFF
	cmake --build build-static -j $(JOBS) --target brisvane

# Release tarballs in dist/: brisvane-<version>-linux-<arch>.tar.gz for
# amd64, arm64 and armhf (static agents), with SHA256SUMS beside them.
dist: build-static/brisvane cross
	@$(MAKE) --no-print-directory dist-pack
# The packing alone, from the agents built (CI: the cross builds are not
# configured again while their tests run).
.PHONY: dist-pack
dist-pack: build-static/brisvane
	./scripts/make-dist dist amd64=build-static arm64=build-arm64 armhf=build-armhf

# Every test, built with AddressSanitizer and UBSan; any report fails.
.PHONY: asan-build test-asan-run tsan-build test-tsan-run fuzz-build fuzz-run
test-asan: asan-build
	@$(MAKE) --no-print-directory test-asan-run
asan-build: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVANE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
test-asan-run:
	./scripts/sanitized-ctest $(ASAN_BUILD) -j $(JOBS)

# The concurrency tests, built with ThreadSanitizer; any report fails.
test-tsan: tsan-build
	@$(MAKE) --no-print-directory test-tsan-run
tsan-build: setup
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVANE_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target brisvane test_common test_api test_sysreadings test_stat test_nettest test_blackbox
test-tsan-run:
	@# Each name of the pattern must select tests: a renamed suite would
	@# otherwise drop out of this run without a word.
	@cd $(TSAN_BUILD) && for name in $$(echo '$(TSAN_TESTS)' | tr '|' ' '); do \
	  ctest -N -R "$$name" | grep -q 'Total Tests: [1-9]' || { echo "TSAN_TESTS: $$name selects no test"; exit 1; }; \
	done
	./scripts/sanitized-ctest $(TSAN_BUILD) -j $(JOBS) --no-tests=error -R '$(TSAN_TESTS)'

# Every fuzz target for FUZZ_SECONDS from its seed corpus (clang, libFuzzer).
fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run
fuzz-build: setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBRISVANE_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
fuzz-run:
	./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-static build-arm64 build-armhf dist

# Benchmarks on loopback, about a quarter of an hour (docs/benchmarks.md): one
# collection in process, the agent under load, the node exporter beside it.
# The results, with the commit they were measured at, replace the Results
# block of docs/benchmarks.md.
BENCH_BUILD ?= build-bench
BENCH_RUNS ?= 3
.PHONY: bench
bench: setup
	./bench/setup
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISVANE_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target brisvane brisvane-load bench_collect kernel_floor \
	  statfs_cost
	./bench/run.sh --agent $(BENCH_BUILD)/brisvane --load $(BENCH_BUILD)/bench/brisvane-load \
	  --collect $(BENCH_BUILD)/bench/bench_collect --floor $(BENCH_BUILD)/bench/kernel_floor \
	  --statfs $(BENCH_BUILD)/bench/statfs_cost \
	  --runs $(BENCH_RUNS) --doc docs/benchmarks.md
