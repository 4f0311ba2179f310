# make run   : install what is missing, build, start the router (extra options: ARGS=...)
# make test  : install what is missing, build, run every test in a loopback-only network, then
#              the core's in-process tests under the thread sanitizer (make tsan)
# make bench : build in Release and print the benchmark figures
BUILD ?= build
JOBS  ?= $(shell nproc)
ARGS  ?=
# The sanitizer builds compile the whole program a second time: ccache, where there is one,
# spares the objects that did not change.
CCACHE := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: setup build run test tsan bench sanitize clean start-order

setup:
	@./scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/nelvar $(if $(findstring discovery,$(ARGS)),,-no-discovery) $(ARGS)

test: build
	@./scripts/netns-run ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory tsan

# The core's in-process tests under the thread sanitizer (part of make test).
tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNELVAR_TSAN=ON $(CCACHE) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target nelvar_core_tests
	@./scripts/netns-run ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

bench: setup
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j $(JOBS)
	@./scripts/netns-run ./scripts/bench build-release

# Remakes cmake/start-order.txt, the functions a start runs (needs valgrind).
start-order: setup
	@cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-release -j $(JOBS) --target nelvar
	@./scripts/netns-run ./scripts/start-order build-release

sanitize: setup
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNELVAR_SANITIZE=ON $(CCACHE) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@./scripts/netns-run ctest --test-dir build-asan --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-release build-asan build-tsan
