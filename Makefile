# Front door: each target installs missing Debian packages, configures, builds and runs.
#   make check   build and run the check executable
#   make test    build and run every test
#   make asan    every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   make fuzz    the libFuzzer targets, FUZZ_SECONDS each (clang 19; scripts/fuzz-smoke)
PRESET ?= release
WERROR ?= OFF
CONFIGURE = cmake --preset $(1) -DQUARN_WERROR=$(WERROR) >/dev/null

FUZZ_SECONDS ?= 600

.PHONY: check test asan fuzz deps clean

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

clean:
	rm -rf build
