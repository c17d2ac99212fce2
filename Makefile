# Entry points: `make test` (sanitizer build of the local profile, all tests), `make demo`,
# `make test-cross ARCH=armhf|arm64` (build for a camera's ARM CPU, unit tests under qemu-user),
# `make install PREFIX=...` (release build of the libraries), `make test-under-load` and
# `make format` (formats our sources as the committed .clang-format asks; `make test` checks it).
# `make test` and `make demo` first prove that every program, file and module in
# scripts/dependencies.txt is there (check-deps), after install-deps.sh installed what is missing.
JOBS    ?= $(shell nproc)
BUILD   ?= build/test
PROFILE ?= local
# What `make install` builds: a release build, without sanitizers, of the production profile.
PREFIX          ?= /usr/local
INSTALL_PROFILE ?= default
INSTALL_BUILD   ?= build/release-$(INSTALL_PROFILE)

.PHONY: all deps check-deps configure build test fuzz bench clean tsan install consumer test-under-load format-check format demo \
        test-cross cjson-source

all: test

deps:
	@bash scripts/install-deps.sh

check-deps: deps
	@bash scripts/check-deps.sh

# cJSON's source from Debian's package, so the demos link it as an archive (scripts/debian-source.sh).
CJSON_SRC := build/deps/cjson
cjson-source:
	@bash scripts/debian-source.sh cjson build/deps

configure: deps cjson-source
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEK_PROFILE=$(PROFILE) -DEK_SANITIZE=ON \
	    -DEK_CJSON_SOURCE_DIR=$(abspath $(CJSON_SRC))

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Fuzz targets run first (bounded), so CTest's summary closes the output.
test: check-deps format-check build
	@if ls -d fuzz/corpus/*/ >/dev/null 2>&1; then $(MAKE) --no-print-directory fuzz; fi
	@$(MAKE) --no-print-directory tsan
	@$(MAKE) --no-print-directory consumer
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Our C and C++ sources against the committed .clang-format (clang-format-14); `make format` fixes them.
format-check: deps
	@bash scripts/check-format.sh

format: deps
	@bash scripts/check-format.sh --fix

# libFuzzer targets, run for a bounded time each.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEK_PROFILE=$(PROFILE) -DEK_FUZZ=ON -DEK_TESTS=OFF -DEK_DEMOS=OFF
	cmake --build build/fuzz -j $(JOBS)
	JOBS=$(JOBS) bash fuzz/run-all.sh build/fuzz

# The whole suite again under ThreadSanitizer: every target built with -DEK_TSAN=ON, every
# CTest case run, unit and integration (the SDK runs the MQTT, upload, event-loop and engine
# threads side by side with the application's); a race report fails its test.
# Half the cores run its tests: each runs several times slower under the sanitizer, and the
# integration tests' deadlines are made for the other builds' speed.
TSAN_JOBS ?= $(shell echo $$(( ($(JOBS) + 1) / 2 )))
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DEK_PROFILE=$(PROFILE) -DEK_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(TSAN_JOBS) --timeout 600

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DEK_PROFILE=$(PROFILE)
	cmake --build build/bench -j $(JOBS)

# The libraries alone, release build, installed under PREFIX: the build makes only what is installed.
install: deps
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DEK_PROFILE=$(INSTALL_PROFILE) \
	    -DEK_TESTS=OFF -DEK_BENCH=OFF -DEK_DEMOS=OFF -DCMAKE_INSTALL_PREFIX=$(abspath $(PREFIX))
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD)

# tests/consumer against a fresh install of the production profile in a temporary prefix
# (find_package, then pkg-config), and through add_subdirectory (the profile and the targets
# a parent gets by default); then the README's examples and the minimal program of
# docs/connecting-a-camera.md, built as they are written; then that program, built against an
# install of the local profile, runs against the local cloud as the guide's "Try it locally"
# says. The prefixes and the example builds are removed after.
CONSUMER_DIR := $(BUILD)/consumer
consumer:
	@rm -rf $(CONSUMER_DIR)
	@$(MAKE) --no-print-directory install PREFIX=$(CONSUMER_DIR)/prefix INSTALL_BUILD=$(BUILD)/release >/dev/null
	@set -e; for mode in package pkgconfig subdir; do \
	  cmake -S tests/consumer -B $(CONSUMER_DIR)/$$mode -G Ninja -DEK_CONSUMER_MODE=$$mode \
	      -DCMAKE_PREFIX_PATH=$(abspath $(CONSUMER_DIR)/prefix) -DEKORA_PREFIX=$(abspath $(CONSUMER_DIR)/prefix) \
	      -DEKORA_SOURCE_DIR=$(CURDIR) -DCMAKE_BUILD_TYPE=Release >$(CONSUMER_DIR)/$$mode.log 2>&1 \
	    || { cat $(CONSUMER_DIR)/$$mode.log; exit 1; }; \
	  cmake --build $(CONSUMER_DIR)/$$mode -j $(JOBS) >>$(CONSUMER_DIR)/$$mode.log 2>&1 \
	    || { cat $(CONSUMER_DIR)/$$mode.log; exit 1; }; \
	  printf '%s: ' $$mode; $(CONSUMER_DIR)/$$mode/ekora_consumer; \
	done
	@JOBS=$(JOBS) /usr/bin/python3 tests/consumer/doc_examples.py --prefix $(abspath $(CONSUMER_DIR)/prefix) \
	    --work $(abspath $(CONSUMER_DIR)/examples)
	@$(MAKE) --no-print-directory install PREFIX=$(CONSUMER_DIR)/local INSTALL_PROFILE=local \
	    INSTALL_BUILD=$(BUILD)/release-local >/dev/null
	@JOBS=$(JOBS) /usr/bin/python3 tests/consumer/doc_examples.py --prefix $(abspath $(CONSUMER_DIR)/local) \
	    --work $(abspath $(CONSUMER_DIR)/try-locally) --try-locally $(abspath $(BUILD)/release-local)
	@rm -rf $(CONSUMER_DIR)

# The whole of `make test` while every core is kept busy by a load generator,
# started here and stopped by its process id.
test-under-load: deps
	@bash scripts/under-load.sh $(MAKE) --no-print-directory test

clean:
	rm -rf build

# The libraries, both demos and the unit tests for a camera's CPU (ARCH=armhf or arm64,
# CROSS_CC=gcc or clang) from a sysroot of Debian's packages made under build/cross-ARCH, the
# tests run under qemu-user; the host's packages are not changed (scripts/test-cross.sh).
ARCH     ?= armhf
CROSS_CC ?= gcc
CROSS_JOBS ?= 4
test-cross: check-deps
	JOBS=$(CROSS_JOBS) bash scripts/test-cross.sh $(ARCH) $(CROSS_CC)

# A demo program against the local cloud: release build of the local profile without sanitizers,
# the demo media, the stand-in cloud, the test viewer; DEMO=ipc runs ekora_ipc instead.
DEMO       ?= demo
DEMO_BUILD ?= build/demo
demo: check-deps cjson-source
	cmake -S . -B $(DEMO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DEK_PROFILE=local -DEK_TESTS=OFF -DEK_BENCH=OFF \
	    -DEK_DEMOS=ON -DEK_CJSON_SOURCE_DIR=$(abspath $(CJSON_SRC)) >/dev/null
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target ekora_$(DEMO) viewer
	/usr/bin/python3 samples/demo_run.py --build $(DEMO_BUILD) --demo $(DEMO)
