# For those who have make: each target is a thin caller of a script in
# scripts/, which installs missing Debian packages, configures, builds and runs.
#   make check   scripts/check: build and run the check executable
#   make test    scripts/test: build and run every test
#   make asan    PRESET=asan scripts/test: every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   make fuzz    scripts/fuzz-smoke: the libFuzzer targets, FUZZ_SECONDS each (clang 19)
#   make bench   scripts/bench: the benchmarks beside their baselines, then peak memory; BENCH_ARGS adds
#                options for the suite after the defaults, so an option given there wins
# PRESET and QUARN_WERROR=ON, on the command line or in the environment, reach the scripts.
FUZZ_SECONDS ?= 600
# WERROR=ON, the older spelling, still makes warnings errors.
ifdef WERROR
export QUARN_WERROR ?= $(WERROR)
endif
BENCH_DEFAULTS := --benchmark_repetitions=3 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true

.PHONY: check test asan fuzz bench deps clean

deps:
	@scripts/install-deps

check:
	@scripts/check

test:
	@scripts/test

asan:
	@PRESET=asan scripts/test

fuzz:
	@scripts/fuzz-smoke $(FUZZ_SECONDS)

bench:
	@scripts/bench $(BENCH_DEFAULTS) $(BENCH_ARGS)

clean:
	rm -rf build
