# make run: install what is missing, build, start the control panel (the headless daemon when
# there is no display).
# make daemon: install what is missing, build, start the headless daemon.
# make test: install what is missing, build, run every test.
# make package: the release build and its .deb (build-release/talviq_<version>_<arch>.deb).
# make package-test: lintian on that .deb, then its install, use and removal in a clean Debian 12
# root (scripts/package-test; needs root and Debian's mirror, takes minutes).
PRESET ?= debug
BUILD_DIR := build

.PHONY: all deps build run daemon test package package-test sanitize fuzz bench bench-footprint soak \
        format clean

all: build

deps:
	@scripts/install-deps

build: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset $(PRESET)
	cmake --build $(BUILD_DIR)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display (DISPLAY and WAYLAND_DISPLAY are unset), starting the headless daemon instead" >&2; \
	  exec $(BUILD_DIR)/bin/talviq-daemon; \
	fi; \
	exec $(BUILD_DIR)/bin/talviq-gui

daemon: build
	exec $(BUILD_DIR)/bin/talviq-daemon

test: build
	scripts/run-tests

# Installed under /usr: the user unit names the daemon by that path.
package:
	@scripts/install-deps --package
	cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr -DTALVIQ_BUILD_TESTS=OFF \
	  -DTALVIQ_BUILD_BENCH=OFF
	cmake --build build-release --target package

package-test:
	@scripts/install-deps --package
	scripts/package-test

# AddressSanitizer, UndefinedBehaviorSanitizer and ThreadSanitizer builds and their tests.
sanitize: deps
	scripts/run-sanitizers

# libFuzzer targets under ASan and UBSan (clang), each run for FUZZ_SECONDS (default 60).
fuzz:
	scripts/run-fuzz

# The release build with the bench programs, the in-process touch bench, then the daemon side
# by side with the floor program through a fake BlueZ (bench/run_bench.py; it takes the ports
# lock itself). BENCH_ARGS passes options, e.g. BENCH_ARGS="--only daemon --rounds 1", or
# BENCH_ARGS=--panel for the control panel against the daemon with and without log load.
bench:
	@scripts/install-deps --bench
	cmake --preset release -DTALVIQ_BUILD_BENCH=ON -DTALVIQ_BUILD_TESTS=OFF
	cmake --build build-release
	build-release/bin/talviq-touch-latency 5000 1000
	bench/run_bench.py $(BENCH_ARGS)

# What the control panel costs a laptop that runs it all day (bench/footprint_bench.py):
# wake-ups, CPU, memory and threads of a plain Qt window, the headless daemon and the panel,
# idle, with 12 simulated devices touching, and under a log burst. It needs ports 8801 and
# 8802: unshare -n sh -c 'ip link set lo up && make bench-footprint', or it waits for the
# port lock. BENCH_ARGS passes options, e.g. BENCH_ARGS="--rounds 3 --threads".
bench-footprint:
	@scripts/install-deps --bench
	cmake --preset release -DTALVIQ_BUILD_BENCH=ON -DTALVIQ_BUILD_TESTS=OFF
	cmake --build build-release --target talviq-gui talviq-daemon talviq-bench-plain-window
	bench/footprint_bench.py $(BENCH_ARGS)

# The release daemon under a steady load for SOAK_MINUTES (default 30) against the fake BlueZ
# and cloud API: a leak, a lost touch or an unexpected warning fails it. Not part of make test
# or CI. It holds the fixed ports for the whole run, so it waits for the port lock.
SOAK_MINUTES ?= 30
soak:
	scripts/install-deps --soak
	cmake --preset release
	cmake --build build-release --target talviq-daemon
	flock /tmp/talviq-ports.lock bench/soak.py --daemon build-release/bin/talviq-daemon \
	  --minutes $(SOAK_MINUTES) --out build-release/soak

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) build-release build-asan build-tsan build-fuzz

