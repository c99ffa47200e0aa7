#!/bin/sh
# Turn the linked setup stage into the stored image: the loaded sections as
# raw bytes, padded with zeros to setup_size. Usage: mkbin.sh OBJCOPY NM ELF BIN
set -eu
objcopy=$1 nm=$2 elf=$3 bin=$4

size_hex=$("$nm" "$elf" | awk '$3 == "setup_size" { print $1 }')
[ -n "$size_hex" ] || { echo "mkbin: no setup_size in $elf" >&2; exit 1; }
size=$((0x$size_hex))

"$objcopy" -O binary "$elf" "$bin.tmp"
stored=$(wc -c < "$bin.tmp")
if [ "$stored" -gt "$size" ]; then
	echo "mkbin: $stored stored bytes exceed setup_size $size" >&2
	rm -f "$bin.tmp"
	exit 1
fi
truncate -s "$size" "$bin.tmp"
mv "$bin.tmp" "$bin"
