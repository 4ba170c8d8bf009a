# The commands that set up a fresh Debian 12 machine and use it:
#   make demo                tarvik's reports on a sample data set, no account needed
#   make test                build and run the whole test suite, also under ASan+UBSan
#   make run ARGS='--help'   build and run tarvik

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
ARGS ?=
DEMO_PORT ?= 18080

.PHONY: deps build run test test-plain test-sanitize package demo clean

deps:
	@bash scripts/install-deps.sh

# Builds only; `make run` and `make test` install what is missing first.
build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	@./$(BUILD_DIR)/tarvik $(ARGS)

test-plain: deps build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The sanitizer build deflates spreadsheets with zlib, so that the fallback
# of machines without ISA-L is tested too.
test-sanitize: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTARVIK_WERROR=ON -DTARVIK_SANITIZE=ON -DTARVIK_WITH_ISAL=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

test: test-plain test-sanitize

# A .deb of the release build: installs /usr/bin/tarvik, its man page and
# its bash, zsh and fish completions.
package: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTARVIK_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build build-release -j $(JOBS)
	cd build-release && cpack -G DEB

# Runs a demo build of tarvik (build-demo/) against the sample Cloud-iQ API on
# 127.0.0.1:$(DEMO_PORT); see tools/demo.sh.
demo: deps
	@DEMO_PORT=$(DEMO_PORT) JOBS=$(JOBS) bash tools/demo.sh

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) build-release build-demo
