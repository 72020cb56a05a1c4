# make run    build the daemon and run it in the foreground on ./run/
# make run-alarms  build the alarm helper and run it on a sample list in ./run/alarms-data/
#             (two alarms, due 5 s and 70 s after the start)
# make test   set up the machine, build, run every test
# make test-tsan  the concurrency tests under ThreadSanitizer
# make fuzz   run each fuzz target for a bounded time (clang, libFuzzer)
# make bench  build and run the benchmarks; fails when one of them does
#
# ONLY="src/base;src/models" builds and tests only those folders; without ONLY the next
# make builds everything again (the value is passed on every configure, never kept).

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
ONLY       ?=
JOBS       ?= $(shell nproc)
# How many tests run at once: four per core, as the tests of real daemons mostly wait on them
# (a two-daemon test spends about an eighth of its time on a core).
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 4 )))
FUZZ_SECONDS ?= 60

.PHONY: all setup configure build build-asan build-tsan test test-asan test-tsan run run-alarms fuzz bench clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVOSTRELLE_WERROR=ON \
	  -DVOSTRELLE_ONLY="$(ONLY)" $(CMAKE_ARGS)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) $(if $(TEST_EXCLUDE),-E '$(TEST_EXCLUDE)') \
	  || { scripts/failed-tests $(BUILD); exit 1; }

# Built with clang, so that every source is held to both compilers at no extra build. Fewer
# tests at once than the ordinary run (twice the cores, and two), as sanitized code spends far
# more of a test on a core. Left to the ordinary run: the long known-answer
# file of signatures (the short ones run here) and the three-device restores with the relay
# emptied (their drained rows, which go through every step of theirs and more, run here).
ASAN_EXCLUDE = ^MlDsa65\.CctvAccumulatedVectorsLong|^EveryOrder/ThreeRestored\.ConvergeAndStaySo/Emptied
ASAN_BUILD = BUILD=build-asan BUILD_TYPE=Debug \
  CMAKE_ARGS="-DVOSTRELLE_SANITIZE=ON -DVOSTRELLE_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"
build-asan:
	@$(MAKE) --no-print-directory build $(ASAN_BUILD)
test-asan:
	@$(MAKE) --no-print-directory test $(ASAN_BUILD) \
	  TEST_JOBS=$$(( $(JOBS) * 2 + 2 )) TEST_EXCLUDE='$(ASAN_EXCLUDE)'

# ThreadSanitizer over the tests that run threads against each other, building only the
# layers those tests need.
TSAN_ONLY = src/base;src/fs;src/diagnostics;src/logging;src/daemon;src/kiv/crypto;src/kiv;src/models;src/sharing/sync/models;src/sharing/sync
build-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTRELLE_WERROR=ON \
	  -DVOSTRELLE_TSAN=ON -DVOSTRELLE_BENCH=OFF -DVOSTRELLE_ONLY="$(TSAN_ONLY)"
	@cmake --build build-tsan -j $(JOBS) --target sync_concurrency_test
test-tsan: build-tsan
	@ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '^SyncConcurrency\.'

run: build
	@if [ -x $(BUILD)/src/notesdaemon/vostrelle-notes-sync ]; then \
	  mkdir -p run && exec $(BUILD)/src/notesdaemon/vostrelle-notes-sync --state run/state --socket run/control.sock; \
	else echo "vostrelle-notes-sync is not built yet"; fi

# The sample ids carry the start time, so that a later run rings them again.
ALARMS_DATA = $(CURDIR)/run/alarms-data
ALARMS_FOLDER = $(ALARMS_DATA)/app.vostrelle.Vostrelle/Alarms
run-alarms: configure
	@cmake --build $(BUILD) -j $(JOBS) --target VostrelleAlarms
	@install -d -m 700 $(ALARMS_DATA) $(ALARMS_DATA)/app.vostrelle.Vostrelle $(ALARMS_FOLDER)
	@now=$$(date +%s); \
	printf '[{"id":"sample-%s-1","title":"Stand-up with the design team","body":"Room 4, bring the sketches","at":%s,"tag":"Work"},{"id":"sample-%s-2","title":"Call the dentist","at":%s}]' \
	  $$now $$((now + 5)) $$now $$((now + 70)) > $(ALARMS_FOLDER)/alarms.json; \
	chmod 600 $(ALARMS_FOLDER)/alarms.json
	@echo "VostrelleAlarms on $(ALARMS_FOLDER) (Ctrl-C ends it)"
	@env -u GIO_LAUNCHED_DESKTOP_FILE -u FLATPAK_ID XDG_DATA_HOME=$(ALARMS_DATA) $(BUILD)/src/alarms/VostrelleAlarms

fuzz: setup
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVOSTRELLE_FUZZ=ON -DVOSTRELLE_BENCH=OFF \
	  -DVOSTRELLE_ONLY="$(ONLY)"
	@cmake --build build-fuzz -j $(JOBS)
	@scripts/fuzz build-fuzz $(FUZZ_SECONDS)

bench: build
	@failed=; for b in $(BUILD)/bench/*_bench; do \
	  [ -x "$$b" ] || continue; "$$b" || failed="$$failed $${b##*/}"; \
	done; \
	if [ -n "$$failed" ]; then echo "bench: failed:$$failed" >&2; exit 1; fi

clean:
	rm -rf build build-asan build-tsan build-fuzz
