# Entry points: `make test` (sanitizer build of the local profile, all tests) and `make demo`.
JOBS    ?= $(shell nproc)
BUILD   ?= build/test
PROFILE ?= local

.PHONY: all deps configure build test fuzz bench clean tsan

all: test

deps:
	@bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEK_PROFILE=$(PROFILE) -DEK_SANITIZE=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Fuzz targets run first (bounded), so CTest's summary closes the output.
test: build
	@if ls -d fuzz/corpus/*/ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz; fi
	@$(MAKE) --no-print-directory tsan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# libFuzzer targets, run for a bounded time each.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEK_PROFILE=$(PROFILE) -DEK_FUZZ=ON -DEK_TESTS=OFF
	cmake --build build/fuzz -j $(JOBS)
	bash fuzz/run-all.sh build/fuzz

# ThreadSanitizer build of the P2P tests (the engine runs its loop on threads of
# its own) and of the tests labelled tsan (threads sharing one MQTT session).
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEK_PROFILE=$(PROFILE) -DEK_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target p2p_tests device_cloud_thread_tests
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L 'p2p|tsan' --timeout 300

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DEK_PROFILE=$(PROFILE)
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
