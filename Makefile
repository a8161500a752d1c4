# The everyday commands: `make demo`, `make test` and `make package`. They
# install the Debian packages they need when they are missing (as root), or
# name them.
# `make bench` runs this library side by side with spdlog (installed when
# missing: only the comparison needs it) and writes build/bench/results.json.
JOBS ?= $(shell nproc)
WERROR := $(if $(CI),ON,OFF)
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCT_WERROR=$(WERROR)
BASE_PKGS = cmake ninja-build g++ googletest libbenchmark-dev rsyslog tzdata
X86_PKGS = g++-multilib
CLANG_PKGS = clang
# The package: dpkg-shlibdeps (dpkg-dev) for its Depends; the package test
# checks it with lintian.
PACKAGE_PKGS = dpkg-dev lintian
BENCH_PKGS = libspdlog-dev
BENCH_ARGS ?=

.PHONY: all build demo test test-asan test-x86 test-clang format format-check lint bench package deps deps-x86 deps-package clean

all: build

deps:
	@sh .ci/ensure-packages $(BASE_PKGS)

deps-x86: deps
	@sh .ci/ensure-packages $(X86_PKGS)

deps-package: deps
	@sh .ci/ensure-packages $(PACKAGE_PKGS)

build: deps
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

# Builds only the demo's programs, and shows the build's output only when it fails.
demo: deps
	@mkdir -p build
	@echo "Building the demo (build/demo-build.log) ..."
	@{ cmake -S . -B build $(CMAKE_FLAGS) && \
	   cmake --build build -j $(JOBS) --target demo_client tracectl traceview; } \
	   > build/demo-build.log 2>&1 || { cat build/demo-build.log; exit 1; }
	@sh examples/demo.sh build

test: deps-package build
	cd build && ctest -j $(JOBS) --output-on-failure

# build/commontracer_<version>_<arch>.deb
package: deps-package build
	cd build && cpack -G DEB

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DCT_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

# ThreadSanitizer: not part of CI (it runs the suite several times slower).
# It cannot see the ordering that locks shared between processes give, so
# the cases named in tests/tsan.supp are left out of its reports. Forked
# children start threads (die_after_fork=0), and SIGBUS is left to the
# program (the library handles faults in its own mappings).
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCT_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 die_after_fork=0 handle_sigbus=0 suppressions=$(CURDIR)/tests/tsan.supp" ctest -j $(JOBS) --output-on-failure

test-x86: deps-x86
	cmake -S . -B build-x86 $(CMAKE_FLAGS) -DCT_M32=ON
	cmake --build build-x86 -j $(JOBS)
	cd build-x86 && ctest -j $(JOBS) --output-on-failure

# The same suite built by clang, whose warnings differ from GCC's.
test-clang: deps
	@sh .ci/ensure-packages $(CLANG_PKGS)
	cmake -S . -B build-clang $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build build-clang -j $(JOBS)
	cd build-clang && ctest -j $(JOBS) --output-on-failure

# The sources the style covers: every tracked C++ file.
FORMAT_FILES = git ls-files '*.cc' '*.h'

format:
	@sh .ci/ensure-packages clang-format
	$(FORMAT_FILES) | xargs clang-format -i

format-check:
	@sh .ci/ensure-packages clang-format
	$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

# The house rules CI checks besides the tests: no include runs back up the
# layers, and the tree is formatted.
lint: format-check
	@sh .ci/ensure-packages python3
	python3 .ci/check-layers

bench: deps
	@sh .ci/ensure-packages $(BENCH_PKGS)
	cmake -S . -B build $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target side_by_side_bench
	build/bin/side_by_side_bench --json=build/bench/results.json $(BENCH_ARGS)

clean:
	rm -rf build build-asan build-tsan build-x86 build-clang
