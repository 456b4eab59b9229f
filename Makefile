# Harkwell: make run (install, build, start on the example configuration)
#           make test (install, build with sanitizers, run every test)

RUN_DIR ?= run
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 5
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3
PREFIX ?= /usr/local

.PHONY: all deps build build-test gui run install test unit integration fuzz bench format clean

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

# bin/harkwell and share/harkwell/{gui,resources,examples} under PREFIX
# (DESTDIR is honoured).
install: build
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	@cmake --install $(BUILD_DIR)

test: build-test
	@$(MAKE) --no-print-directory unit integration fuzz

unit:
	@$(TEST_BUILD_DIR)/harkwell_unit_tests --gtest_brief=1

integration:
	@HARKWELL_BUILD=$(abspath $(TEST_BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/integration

# Network input against malformed datagrams, for a fixed short time.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DHARKWELL_TESTS=OFF -DHARKWELL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j$(JOBS) --target harkwell_fuzz_network
	@mkdir -p $(FUZZ_BUILD_DIR)/corpus
	@$(FUZZ_BUILD_DIR)/harkwell_fuzz_network -seed=1 -max_len=8193 -detect_leaks=0 -artifact_prefix=$(FUZZ_BUILD_DIR)/ -max_total_time=$(FUZZ_SECONDS) \
		-print_final_stats=1 $(FUZZ_BUILD_DIR)/corpus >$(FUZZ_BUILD_DIR)/fuzz.log 2>&1 \
		|| (tail -n 60 $(FUZZ_BUILD_DIR)/fuzz.log; exit 1)
	@grep '^stat::number_of_executed_units' $(FUZZ_BUILD_DIR)/fuzz.log

bench: deps gui
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKWELL_TESTS=OFF -DHARKWELL_BENCH=ON >/dev/null
	@cmake --build build-bench -j$(JOBS)

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR) build-bench
