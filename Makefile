# Harkwell: make run (install, build, start on the example configuration)
#           make test (install, build with sanitizers, run every test, then the
#                      unit tests again under ThreadSanitizer)

RUN_DIR ?= run
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
FUZZ_BUILD_DIR ?= build-fuzz
TSAN_BUILD_DIR ?= build-tsan
FUZZ_SECONDS ?= 5
JOBS ?= $(shell nproc)
PYTHON := /usr/bin/python3
PREFIX ?= /usr/local

.PHONY: all deps build build-test gui run install deb test unit integration fuzz tsan bench format clean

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

# The Debian package (installs under /usr) in $(BUILD_DIR).
deb: build
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
	@cd $(BUILD_DIR) && cpack -G DEB

test: build-test
	@$(MAKE) --no-print-directory unit integration fuzz tsan

unit:
	@$(TEST_BUILD_DIR)/harkwell_unit_tests --gtest_brief=1

integration:
	@HARKWELL_BUILD=$(abspath $(TEST_BUILD_DIR)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/integration

# Every parser of outside input (datagrams, settings and tone-set files,
# Socket.IO packets, Range headers, the POST routes' JSON bodies), each for a
# fixed short time from its seed corpus in tests/fuzz/corpus/.
FUZZ_TARGETS := network ini tones socketio byte_range json_routes

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DHARKWELL_TESTS=OFF -DHARKWELL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j$(JOBS) --target $(addprefix harkwell_fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
		mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t; \
		cp -n tests/fuzz/corpus/$$t/* $(FUZZ_BUILD_DIR)/corpus/$$t/ 2>/dev/null || true; \
		$(FUZZ_BUILD_DIR)/harkwell_fuzz_$$t -seed=1 -max_len=8193 -detect_leaks=0 \
			-artifact_prefix=$(abspath $(FUZZ_BUILD_DIR))/$$t- -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
			$(abspath $(FUZZ_BUILD_DIR))/corpus/$$t \
			>$(FUZZ_BUILD_DIR)/fuzz-$$t.log 2>&1 || { tail -n 60 $(FUZZ_BUILD_DIR)/fuzz-$$t.log; exit 1; }; \
		printf '%-12s ' $$t; grep '^stat::number_of_executed_units' $(FUZZ_BUILD_DIR)/fuzz-$$t.log; \
	done

# The unit tests under ThreadSanitizer: every threaded module (alerts and
# recording, the task pool, network sources and their start/stop, Socket.IO
# and the web server, the detection loop, the history writer, webhooks, uploads
# and redundancy, hot-plug refresh, the Zel workers, the log sink) and the rest
# with them, which costs a few seconds more than a filter and misses nothing
# new. Any report fails the run (exit code 66); tests/tsan.supp lists only
# libraries built without it.
tsan: deps gui
	@cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DHARKWELL_TSAN=ON -DHARKWELL_TESTS=ON >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j$(JOBS) --target harkwell_unit_tests
	@TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=$(abspath tests/tsan.supp)" \
		$(TSAN_BUILD_DIR)/harkwell_unit_tests --gtest_brief=1

bench: deps gui
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHARKWELL_TESTS=OFF -DHARKWELL_BENCH=ON >/dev/null
	@cmake --build build-bench -j$(JOBS)

format:
	@find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR) $(TSAN_BUILD_DIR) build-bench
