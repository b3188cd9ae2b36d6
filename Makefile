# The two commands users need: `make run` and `make test`. Both set up a fresh
# Debian 12 machine first (installing only what is missing).
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test unit-test sanitize-test e2e-test peer-test fuzz bench \
        package package-test windows clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/lumivex

# Every test: the plain build's unit, integration and benchmark smoke tests, the
# same tests under AddressSanitizer+UBSan and under ThreadSanitizer, and the
# browser tests.
test: build
	@./scripts/test-all

unit-test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

sanitize-test: deps
	@./scripts/test-sanitized asan tsan

e2e-test: build
	@./scripts/e2e

# The simulator and the switcher link against atem-connection (Node.js).
peer-test: build
	@./scripts/peer-tests

fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz

bench: build
	@./scripts/bench

package: deps
	@./scripts/package

# Builds the packages, installs them into scratch folders and runs them once.
package-test: deps
	@./scripts/package-test

# Cross-builds for Windows (zip and installer) and tests that build under Wine,
# the integration tests included: those are the native build's.
windows: build
	@BUILD_DIR=$(BUILD_DIR) ./scripts/build-windows

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz build-pkg build-windows
