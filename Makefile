# Harkwell: make run (install, build, start on the example configuration)
#           make test (install, build with sanitizers, run every test)

RUN_DIR ?= run
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3

.PHONY: all deps build build-test gui run test unit integration bench format clean

all: build

deps:
	@scripts/deps.sh

gui:
	@scripts/gui_lib.sh

build: deps gui
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKWELL_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j$(JOBS)

build-test: deps gui
	@cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DHARKWELL_SANITIZE=ON -DHARKWELL_TESTS=ON >/dev/null
	@cmake --build $(TEST_BUILD_DIR) -j$(JOBS)

run: build
	@scripts/install_run_dir.sh $(BUILD_DIR) $(RUN_DIR)
	@cd $(RUN_DIR) && exec ./harkwell

test: build-test
	@$(MAKE) --no-print-directory unit integration

unit:
	@$(TEST_BUILD_DIR)/harkwell_unit_tests --gtest_brief=1

integration:
	@HARKWELL_BUILD=$(abspath $(TEST_BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/integration

bench: deps gui
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKWELL_TESTS=OFF -DHARKWELL_BENCH=ON >/dev/null
	@cmake --build build-bench -j$(JOBS)

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) build-bench
