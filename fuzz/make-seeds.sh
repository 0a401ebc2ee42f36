#!/usr/bin/env bash
# Writes the seed corpora under fuzz/corpus/ from small real cases, packed
# by the tool itself (build/corvane). Run from the repository's root after
# a build; the seeds are kept in the repository.
set -euo pipefail
tool="$PWD/build/corvane"
corpus=fuzz/corpus
rm -rf "$corpus" && mkdir -p "$corpus"/{unpack,round_trip,command_line}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
pack() { "$tool" -compile "$1" -out "$2" 2>/dev/null; }

# round trip: data of each kind
head -c 3000 examples/sample.bin >"$corpus/round_trip/save_like"
head -c 2000 /dev/zero >"$corpus/round_trip/zeros"
printf 'abcdefghijklmnopqrstuvwxyzabcdefghizzzzzzzzzzzz' >"$corpus/round_trip/stream_as_long_as_input"
printf 'tiny' >"$corpus/round_trip/shorter_than_a_header"
: >"$corpus/round_trip/empty"
head -c 1500 examples/sample.bin | sha256sum | head -c 64 >"$corpus/round_trip/hex_text"

# unpack: packed saves made by the tool, and damaged ones
head -c 3000 examples/sample.bin >"$work/plain"
pack "$work/plain" "$corpus/unpack/packed_by_the_tool"
head -c 2000 /dev/zero >"$work/zeros"
pack "$work/zeros" "$corpus/unpack/packed_zeros"
size=$(stat -c %s "$corpus/unpack/packed_by_the_tool")
head -c $((size - 7)) "$corpus/unpack/packed_by_the_tool" >"$corpus/unpack/cut_off"
{ cat "$corpus/unpack/packed_by_the_tool"; printf 'extra'; } >"$corpus/unpack/extra_bytes"
{ head -c 8 "$corpus/unpack/packed_by_the_tool"; le32 4294967295; tail -c +13 "$corpus/unpack/packed_by_the_tool"; } >"$corpus/unpack/claims_4_gib"
{ printf '\xff\xff\xff\xff\0\0\0\0'; le32 16; printf 'stored payload!!'; } >"$corpus/unpack/stored"
# one literal, then a distance-1 match whose length runs through 200 zero
# bytes: about 250 bytes out per byte in
{ printf '\xff\xff\xff\xff\0\0\0\0'; le32 51289; printf '\x12x\x20'; head -c 200 /dev/zero; printf '\xff\0\0\x11\0\0'; } >"$corpus/unpack/expands_255_to_1"
printf 'short' >"$corpus/unpack/shorter_than_the_header"

# command lines, arguments separated by NUL
args() { local IFS=$'\x01'; printf '%s' "$*" | tr '\001' '\000'; }
args -compile plain.bin -out new.sav >"$corpus/command_line/compile"
args -decompile packed.sav >"$corpus/command_line/decompile"
args -out -compile plain.bin >"$corpus/command_line/out_takes_the_next"
args -compile -decompile packed.sav -out x >"$corpus/command_line/both_flags"
args -Decompile packed.sav >"$corpus/command_line/unknown_option"
args -compile >"$corpus/command_line/no_input"
args -compile plain.bin -out >"$corpus/command_line/out_without_value"
args -compile plain.bin -out plain.bin >"$corpus/command_line/onto_itself"
args -decompile missing.sav >"$corpus/command_line/missing_input"
ls -l "$corpus"/*
