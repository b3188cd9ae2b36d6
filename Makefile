# The two commands users need: `make run` and `make test`. Both set up a fresh
# Debian 12 machine first (installing only what is missing). `make check` adds
# the sanitizer builds, which take far longer; CI runs it after `make test`.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build run test check unit-test sanitize-test thread-safety e2e-test \
        peer-test fuzz bench package package-test windows clean

all: build

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/lumivex

# The plain build's unit, integration and benchmark smoke tests, clang's
# thread-safety analysis of the program, the browser tests and the tests
# against atem-connection.
test: build
	@./scripts/test-all

# The unit and integration tests again under AddressSanitizer+UBSan and under
# ThreadSanitizer (two more builds).
check: deps
	@./scripts/test-sanitized asan tsan

sanitize-test: check

unit-test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

thread-safety: deps
	@./scripts/thread-safety-check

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
	rm -rf $(BUILD_DIR) build-asan build-tsan build-tsa build-fuzz build-pkg build-windows
