# Convenience wrapper over CMake. `make run` and `make test` set up what is
# missing, build, and run the agent or every test; `make package` builds the
# Debian package.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup build run test package clean

setup:
	./scripts/setup

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/brisvane

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Debian package in $(BUILD): brisvane_<version>_<arch>.deb
package: build
	cd $(BUILD) && cpack

clean:
	rm -rf $(BUILD)
