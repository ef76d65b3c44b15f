# The two set-up commands of the README:
#   make demo   runs the main job on the bundled sample
#   make test   builds everything and runs every suite (normal, ASan+UBSan, TSan builds)
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Many suites spend their time waiting (on a renderer's answer, a timeout, a child
# process), so the tests run two per core.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))

# Every Debian package the build, the tests and the benchmarks need.
PACKAGES := g++ cmake make pkg-config git \
            googletest libgtest-dev libgmock-dev libbenchmark-dev \
            ruby-dev ruby-minitest swig \
            libpoco-dev nlohmann-json3-dev libtinyxml2-dev libarchive-dev zlib1g-dev libisal-dev libtbb-dev \
            libpng-dev libjpeg-dev libtiff-dev \
            libassimp-dev assimp-testmodels \
            clang libclang-rt-14-dev valgrind unzip python3 locales mold

.PHONY: deps build bench test test-default test-asan test-tsan demo clean

# apt-get runs only when something is missing, so repeated runs stay offline and quick.
deps:
	@missing=$$(for p in $(PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# The benchmark programs, in a build of their own (README says how to run them).
bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

test-default: build
	ctest --preset default -j $(TEST_JOBS)

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(TEST_JOBS)

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(TEST_JOBS)

test: test-default test-asan test-tsan

demo: build
	./examples/demo.sh build/default

clean:
	rm -rf build
