# Entry points for people and CI. Every target installs what is missing first.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
THREADS_BUILD ?= build-threads
CMAKE_FLAGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CLANG_FORMAT ?= clang-format

# Warnings are errors in every build made here; a plain CMake build only shows them.
WERROR := -DKESTO_WERROR=ON

.PHONY: deps build test test-asan release demo bench format check check-threads clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DKESTO_SANITIZE=ON -DKESTO_BUILD_BENCH=OFF $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The optimised build a user makes, without tests and benchmarks, installed under a staging
# prefix where every program must start (scripts/release-check.sh).
release: deps
	cmake -S . -B $(RELEASE_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKESTO_BUILD_BENCH=OFF $(WERROR) $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	rm -rf $(RELEASE_BUILD)/stage
	cmake --install $(RELEASE_BUILD) --prefix $(RELEASE_BUILD)/stage
	bash scripts/release-check.sh $(RELEASE_BUILD)/stage .

demo: build
	bash scripts/demo.sh $(BUILD)

bench: build
	bash scripts/bench.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# Every tracked source as .clang-format lays it out, no folder of src/kesto/ including a folder
# above it in the architecture, and nothing but the program shell changing the process
# environment. All checks run, so one report names all that is wrong.
check:
	@status=0; \
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 $(CLANG_FORMAT) --dry-run -Werror || status=1; \
	bash scripts/check-layers.sh src || status=1; \
	bash scripts/check-env-writes.sh . || status=1; \
	exit $$status

# Clang's thread-safety analysis of the library: every member a mutex guards is touched with
# that mutex held, as src/kesto/core/mutex.hpp declares. Only the analysis runs; nothing is built.
check-threads: deps
	JOBS=$(JOBS) bash scripts/check-threads.sh $(THREADS_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(THREADS_BUILD)
