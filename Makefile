# Set-up and everyday commands; see README.md.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 4)

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the paste server on 127.0.0.1:8090 with its state under ./var.
run: build
	@mkdir -p var/spool var/home var/ipfs
	UUCP_SPOOL="$${UUCP_SPOOL:-$(CURDIR)/var/spool}" \
	QUILLORY_STATE_DIR="$${QUILLORY_STATE_DIR:-$(CURDIR)/var}" \
	MESH_DATA_DIR="$${MESH_DATA_DIR:-$(CURDIR)/var/home}" \
	IPFS_PATH="$${IPFS_PATH:-$(CURDIR)/var/ipfs}" \
	QUILLORY_ASSETS_DIR="$${QUILLORY_ASSETS_DIR:-$(CURDIR)/build/npm/node_modules}" \
	sh -c 'cd server && exec "$$0"' "$(CURDIR)/$(BUILD_DIR)/server/quillory"

test: build
	@bash scripts/run-tests $(BUILD_DIR)

bench: build
	@bash scripts/run-benches $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
