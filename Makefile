BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test demo clean

all: build

deps:
	@cmake/deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

clean:
	rm -rf $(BUILD)
