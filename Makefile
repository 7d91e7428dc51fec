# The two commands a new user needs: `make test` and, once the agent program
# exists, `make run`. Both install what is missing first.
JOBS ?= $(shell nproc)
TEST_BUILD := build/test
RELEASE_BUILD := build/release

.PHONY: deps test bench run clean

deps:
	./scripts/install-deps

test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVAULT_SANITIZE=ON -DVAULT_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)
	cd $(TEST_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DVAULT_BUILD_TESTS=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	@set -e; for b in $(RELEASE_BUILD)/bench/*; do echo "== $$b"; $$b; done

run: deps
	@echo "make run: the agent program (tolvek-helper) is not built yet; only the core libraries and their tests exist." >&2
	@exit 1

clean:
	rm -rf build
