# Front door: `make` builds, `make run` starts the service, `make test` runs every test.
.PHONY: build deps test test-asan lint format run clean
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

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined
	ninja -C build-asan -j2
	scripts/test build-asan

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
	rm -rf build build-asan
