# The two commands a new user needs: `make test` and `make run`. Both install
# what is missing first.
JOBS ?= $(shell nproc)
TEST_BUILD := build/test
RELEASE_BUILD := build/release
BENCH_BUILD := build/bench
TSAN_BUILD := build/tsan
# The tests that race threads against the registry, the core object, the
# outbox, the C interface, the status menu's quit sequence, the vault host and
# the HTTP front's accept thread and workers also run under ThreadSanitizer,
# which cannot share a build with AddressSanitizer.
TSAN_TESTS := registry_test;core_object_test;invitation_test;document_updates_test;document_races_test;shell_status_menu_test;c_interface_test;vault_host_test;http_server_test
# The libFuzzer targets (<lib>/fuzz/*.cpp) need clang 16 and build apart:
# only the libraries and the targets, no tests. `make test` runs each over its
# seed corpus plus FUZZ_CHECK_TIME seconds of random inputs (an -O0 build,
# quickest to compile); `make fuzz` runs each for FUZZ_TIME seconds (an -O1
# build, quicker to run).
FUZZ_BUILD := build/fuzz
FUZZ_LONG_BUILD := build/fuzz-long
FUZZ_CHECK_TIME ?= 2
FUZZ_TIME ?= 300
FUZZ_CMAKE := -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER=clang++-16 -DVAULT_FUZZ=ON -DVAULT_WERROR=ON \
	-DVAULT_BUILD_TESTS=OFF -DVAULT_BUILD_BENCH=OFF

.PHONY: deps test bench run release-build clean fuzz fuzz-build fuzz-check fuzz-seeds

deps:
	./scripts/install-deps

test: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVAULT_TSAN=ON -DVAULT_WERROR=ON \
		-DVAULT_BUILD_BENCH=OFF "-DVAULT_ONLY_TESTS=$(TSAN_TESTS)" \
		"-DVAULT_TEST_FILTER=*Concurrency*:*Threads*"
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory release-build
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVAULT_SANITIZE=ON -DVAULT_WERROR=ON \
		-DTOLVEK_RELEASE_HELPER=$(abspath $(RELEASE_BUILD))/TolvekHelper/tolvek-helper
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory fuzz-check

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) $(FUZZ_CMAKE) -DVAULT_FUZZ_OPT=-O0
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz-check: fuzz-build
	FUZZ_TIME=$(FUZZ_CHECK_TIME) FUZZ_JOBS=$(JOBS) ./scripts/fuzz check $(FUZZ_BUILD)

fuzz: deps
	cmake -S . -B $(FUZZ_LONG_BUILD) $(FUZZ_CMAKE) -DVAULT_FUZZ_OPT=-O1
	cmake --build $(FUZZ_LONG_BUILD) -j $(JOBS)
	FUZZ_TIME=$(FUZZ_TIME) FUZZ_JOBS=$(JOBS) ./scripts/fuzz long $(FUZZ_LONG_BUILD)

# Rewrites the seed-* files of every corpus from the targets' own encoders.
fuzz-seeds: fuzz-build
	FUZZ_JOBS=$(JOBS) ./scripts/fuzz seeds $(FUZZ_BUILD)

# Release, in a folder of its own: the end-to-end benchmarks drive the agent
# with the owner's answers scripted (TOLVEK_TEST_HOOKS), which the program
# `make run` starts never honours. BENCH_CPUS pins every benchmark (and the
# agent and tools it starts) to those cores, e.g. `make bench BENCH_CPUS=2,3`
# as the README's figures were taken; BENCH_ROUNDS sets the interleaved
# rounds of the end-to-end ones (default 7, 9 for recognition) and
# BENCH_RPC_REQUESTS the heartbeat requests per run (default 4000);
# BENCH=<word> runs only the benchmark programs whose names contain it
# (BENCH=open: open_end_to_end and document_open_bench).
BENCH_CPUS ?=
BENCH ?=
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DVAULT_BUILD_TESTS=OFF -DTOLVEK_TEST_HOOKS=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@set -e; for b in $(BENCH_BUILD)/bench/*$(BENCH)*; do echo "== $$b"; \
		$(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS)) $$b; done

# The agent (and its recognition worker) in Release. `make test` builds it
# too: the memory a burst leaves in the agent is measured on this build, where
# glibc's allocator is in use.
release-build: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVAULT_BUILD_TESTS=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target tolvek-helper

# The agent in development mode, in the foreground: it prints the address it
# listens on; Ctrl-C ends it.
run: release-build
	exec $(RELEASE_BUILD)/TolvekHelper/tolvek-helper --dev

clean:
	rm -rf build
