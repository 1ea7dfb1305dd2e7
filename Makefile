# make run   installs what is missing, builds and starts Brinvo
# make test  installs what is missing, builds and runs every test
# make dev   the same program as a development build (own data folder, settings and local service)
# make bench builds and runs the benchmarks, each on a private test desktop
# make install builds and installs Brinvo under PREFIX (~/.local): program, modules, menu entry, icon

BUILD_DIR ?= build
DEV_BUILD_DIR ?= build-dev
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local

.PHONY: run test dev bench deps build configure clean install

deps:
	@scripts/install-deps $(DEPS_FLAGS)

# The tests also need what only the test desktop uses.
test: DEPS_FLAGS = --tests

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

# The Ninja automoc step only re-runs when a header it already knows changes, so a pulled or merged
# header with a new Q_OBJECT would go unseen: dropping its timestamps makes it rescan (moc itself
# still runs only for what changed).
build: configure
	@find $(BUILD_DIR) -path '*_autogen/timestamp' -delete 2>/dev/null || true
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/brinvo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

dev: deps
	cmake -S . -B $(DEV_BUILD_DIR) -G Ninja -DBRINVO_APP_ID=com.Veskel.Veskel.dev -DBRINVO_BUILD_TESTS=OFF -DBRINVO_BUILD_BENCHMARKS=OFF
	cmake --build $(DEV_BUILD_DIR) -j $(JOBS)
	$(DEV_BUILD_DIR)/src/brinvo

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; scripts/test-desktop $$b || exit 1; done

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(DEV_BUILD_DIR)
