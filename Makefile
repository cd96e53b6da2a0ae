# Short names for the scripts that do the work.
.PHONY: build test demo sanitize clean

build:
	./scripts/build.sh build

test:
	./scripts/test.sh

demo:
	./scripts/demo.sh

sanitize:
	./scripts/sanitize.sh

clean:
	rm -rf build build-asan
