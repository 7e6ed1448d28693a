# Front door: `make` builds, `make run` starts the service, `make test` runs every test.
.PHONY: build build-asan deps test test-asan test-tsan fuzz lint format run clean
.DEFAULT_GOAL := build

# Warnings are errors in CI only.
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS := -G Ninja -DWERROR=$(WERROR)

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLEXGRAPH_BENCHMARKS=ON
	ninja -C build -j2

test: deps build
	scripts/test build

# One clang 19 build serves the suite under the address and undefined-behaviour sanitizers and
# the libFuzzer targets (libFuzzer needs clang), so the tree is compiled once for both. -O1 keeps
# the fuzzers quick and leaves assertions on. clang warns differently from GCC and lint already
# judges the sources with clang, so warnings do not fail this build. The slow cases measure
# wall-clock time, which a sanitizer distorts; make test runs them.
ASAN_FLAGS := -G Ninja -DWERROR=OFF -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
  -DCMAKE_CXX_COMPILER=clang++-19 -DLEXGRAPH_FUZZ=ON

build-asan: deps
	scripts/install-deps fuzz
	cmake -S . -B build-asan $(ASAN_FLAGS)
	ninja -C build-asan -j2

test-asan: build-asan
	scripts/test build-asan -LE slow

# Data races; scripts/tsan.supp lists the reports known to be false. Only the tests that run
# more than one thread, or drive the binary, are built here.
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread
	ninja -C build-tsan -j2
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1 $$TSAN_OPTIONS" \
	  scripts/test build-tsan -LE slow

# The libFuzzer targets of the sanitizers' build, run FUZZ_SECONDS each; findings land in
# build-asan/fuzz-crashes/<target>/.
FUZZ_SECONDS ?= 20
fuzz: deps
	scripts/install-deps fuzz
	cmake -S . -B build-asan $(ASAN_FLAGS)
	ninja -C build-asan -j2 lexgraph_fuzzers
	fuzz/run build-asan $(FUZZ_SECONDS)

# clang-format and clang-tidy over the tree; the tidy pass reads build's compile commands.
lint: deps build
	scripts/lint build

# Rewrites the sources in the committed format.
format: deps
	scripts/lint --fix

# Without DATABASE_URL the service's default points at the local cluster.
run: deps build
	if [ -z "$$DATABASE_URL" ]; then scripts/pg-local; fi
	exec ./build/cmd/api/lexgraph

clean:
	rm -rf build build-asan build-tsan build-fuzz
