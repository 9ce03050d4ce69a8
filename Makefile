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

# A fresh installation each time, so nothing of an earlier layout is signed
# along with it.
demo: build
	rm -rf $(BUILD)/demo
	cmake --install $(BUILD) --prefix $(BUILD)/demo >/dev/null
	$(BUILD)/krv-sign $(BUILD)/demo
	$(BUILD)/demo/krv-launcher --unpriv hello world

clean:
	rm -rf $(BUILD)
