# Entry points. Each target installs what it needs on a fresh Debian machine.
#   make test      every test of the project (what CI runs)
#   make run       the virtual instrument: the real image on the emulated board
#   make firmware  the image for the chip: build/firmware/acquisition_firmware.{elf,bin,hex,map}
#   make flash     write the image to a board through OpenOCD (PROBE=stlink by default)
#   make bench     performance figures
#   make fuzz      fuzz the host-byte path (FUZZ_SECONDS=60 by default)
#   make lint      cppcheck and clang-tidy on the firmware
#   make soak      soak and fault matrix of the real image on the virtual board

.PHONY: all deps firmware host release test run flash bench fuzz lint soak clean

JOBS ?= $(shell nproc)
PROBE ?= stlink
FUZZ_SECONDS ?= 60
ELF := build/firmware/acquisition_firmware.elf

all: firmware host

deps:
	@bash scripts/install-deps.sh

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware -j $(JOBS)

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

test: firmware host
	@ctest --preset host

run: firmware release
	@if [ -x build/release/emulator/virtual_instrument ]; then \
	  build/release/emulator/virtual_instrument --elf $(ELF) --realtime $(ARGS); \
	else echo "the virtual instrument is not built yet; 'make test' runs the host tests"; fi

flash: firmware
	@command -v openocd >/dev/null || (sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; $$sudo apt-get install -y openocd)
	openocd -f interface/$(PROBE).cfg -f target/stm32h7x.cfg -c "program $(ELF) verify reset exit"

bench: firmware release
	@if [ -x bench/run.sh ]; then bash bench/run.sh; else echo "no benchmarks yet"; fi

fuzz: deps
	@if [ -x tests/fuzz/run.sh ]; then bash tests/fuzz/run.sh $(FUZZ_SECONDS); else echo "no fuzz harness yet"; fi

lint: deps
	@if [ -x scripts/lint.sh ]; then bash scripts/lint.sh; else echo "no lint yet"; fi

soak: firmware release
	@bash bench/soak.sh

clean:
	rm -rf build
