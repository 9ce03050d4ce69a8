# SPDX-License-Identifier: ISC
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test fuzz bench package clean

all: build

deps:
	@cmake/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

# The whole suite twice: as built, and with AddressSanitizer and
# UndefinedBehaviorSanitizer in a second build folder.
test: build
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)
	@cmake -S . -B $(BUILD)-sanitize -G Ninja -DKRV_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-sanitize
	cd $(BUILD)-sanitize && ctest --output-on-failure -j$$(nproc)

# libFuzzer targets (clang) in a build folder of their own, each run for
# FUZZ_SECONDS; a fault found stops with its input under $(BUILD)-fuzz/artifacts.
# Without the refusal log: millions of refused runs would each send a record.
FUZZ_SECONDS ?= 60
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DKRV_FUZZ=ON -DKRV_SYSLOG=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-fuzz --target fuzz_targets
	fuzz/run.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# Start-up benchmark; PROFILE=typical|large|onegig, BENCH_ARGS for more
# (--rounds N, --timeline FILE.svg, --keep).
PROFILE ?= typical
BENCH_ARGS ?=
bench: build
	$(BUILD)/bench/krv-bench --profile $(PROFILE) $(BENCH_ARGS)

# A fresh installation each time, so nothing of an earlier layout is signed
# along with it.
demo: build
	rm -rf $(BUILD)/demo
	cmake --install $(BUILD) --prefix $(BUILD)/demo >/dev/null
	$(BUILD)/krv-sign $(BUILD)/demo
	$(BUILD)/demo/krv-launcher --unpriv hello world

# The krv-tools Debian package of the tools component: $(BUILD)/krv-tools_VERSION_ARCH.deb
package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize $(BUILD)-fuzz
