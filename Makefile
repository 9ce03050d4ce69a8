BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test bench clean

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

# Start-up benchmark; PROFILE=typical|large|onegig.
PROFILE ?= typical
bench: build
	$(BUILD)/bench/krv-bench --profile $(PROFILE)

# A fresh installation each time, so nothing of an earlier layout is signed
# along with it.
demo: build
	rm -rf $(BUILD)/demo
	cmake --install $(BUILD) --prefix $(BUILD)/demo >/dev/null
	$(BUILD)/krv-sign $(BUILD)/demo
	$(BUILD)/demo/krv-launcher --unpriv hello world

clean:
	rm -rf $(BUILD) $(BUILD)-sanitize
