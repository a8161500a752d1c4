# The two everyday commands: `make demo` and `make test`. Both install the
# Debian packages they need when they are missing (as root), or name them.
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCT_WERROR=$(WERROR)
BASE_PKGS = cmake ninja-build g++ googletest libbenchmark-dev
X86_PKGS = g++-multilib

.PHONY: all build demo test test-asan test-x86 deps deps-x86 clean

all: build

deps:
	@sh .ci/ensure-packages $(BASE_PKGS)

deps-x86: deps
	@sh .ci/ensure-packages $(X86_PKGS)

build: deps
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

demo: build
	sh examples/demo.sh build

test: build
	cd build && ctest -j $(JOBS) --output-on-failure

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCT_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

test-x86: deps-x86
	cmake -S . -B build-x86 $(CMAKE_FLAGS) -DCT_M32=ON
	cmake --build build-x86 -j $(JOBS)
	cd build-x86 && ctest -j $(JOBS) --output-on-failure

clean:
	rm -rf build build-asan build-x86
