# The commands that set up a fresh Debian 12 machine and use it:
#   make demo                tarvik's reports on a sample data set, no account needed
#   make test                check the format, build everything (benchmarks and fuzz
#                            targets too) and run the whole test suite, also under ASan+UBSan
#   make run ARGS='--help'   build and run tarvik
#   make format              format every C++ file with clang-format

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
JOBS ?= $(shell nproc)
ARGS ?=
DEMO_PORT ?= 18080

.PHONY: deps build run test test-plain test-sanitize format format-check package demo clean

deps:
	@bash scripts/install-deps.sh

# Builds only; `make run` installs what is missing first.
build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	@./$(BUILD_DIR)/tarvik $(ARGS)

# The benchmarks and fuzz targets are built here (not run), so that they
# keep compiling; with g++ the fuzz targets replay files instead of fuzzing.
test-plain: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_WERROR=ON \
		-DTARVIK_BUILD_BENCH=ON -DTARVIK_BUILD_FUZZ=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	bash scripts/run-tests.sh $(BUILD_DIR) $(JOBS)

# The sanitizer build deflates spreadsheets with zlib, so that the fallback
# of machines without ISA-L is tested too.
test-sanitize: deps
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTARVIK_WERROR=ON -DTARVIK_SANITIZE=ON -DTARVIK_WITH_ISAL=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		bash scripts/run-tests.sh $(ASAN_DIR) $(JOBS)

# The format check comes first: it takes seconds, the builds minutes.
test: format-check test-plain test-sanitize

# Fails, naming the files, when clang-format would change any C++ file.
format-check: deps
	@bash scripts/format.sh --check

format: deps
	@bash scripts/format.sh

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
