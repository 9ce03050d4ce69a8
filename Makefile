BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test bench clean

all: build

deps:
	@cmake/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

# Start-up benchmark; PROFILE=typical|large|onegig.
PROFILE ?= typical
bench: build
	$(BUILD)/bench/krv-bench --profile $(PROFILE)

clean:
	rm -rf $(BUILD)
