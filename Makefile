# Front door: each target installs missing Debian packages, configures, builds and runs.
#   make check   build and run the check executable
#   make test    build and run every test
#   make asan    every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   make fuzz    the libFuzzer targets, FUZZ_SECONDS each (clang 19; scripts/fuzz-smoke)
#   make bench   the benchmarks beside their baselines, then peak memory (BENCH_ARGS for the suite)
PRESET ?= release
WERROR ?= OFF
CONFIGURE = cmake --preset $(1) -DQUARN_WERROR=$(WERROR) >/dev/null

FUZZ_SECONDS ?= 600
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true

.PHONY: check test asan fuzz bench deps clean

deps:
	@scripts/install-deps

check: deps
	@$(call CONFIGURE,$(PRESET))
	@cmake --build --preset $(PRESET) --target quarn-package-check
	build/$(PRESET)/selfcheck/quarn-package-check

test: deps
	@$(call CONFIGURE,$(PRESET))
	@cmake --build --preset $(PRESET)
	ctest --preset $(PRESET)

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

fuzz:
	@scripts/fuzz-smoke $(FUZZ_SECONDS)

bench: deps
	@$(call CONFIGURE,bench)
	@cmake --build --preset bench
	build/bench/bench/quarn-package-bench $(BENCH_ARGS)
	build/bench/bench/quarn-package-peak-memory

clean:
	rm -rf build
