#!/usr/bin/env bash
# Writes the seed corpora under fuzz/corpus/ from small real cases, packed
# by the tool itself (build/corvane). Run from the repository's root after
# a build; the seeds are kept in the repository.
set -euo pipefail
tool="$PWD/build/corvane"
corpus=fuzz/corpus
rm -rf "$corpus" && mkdir -p "$corpus"/{unpack,round_trip,command_line,codec_pack,codec_unpack,codec_threads}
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

# codec_pack: a thread count byte (1 + byte % 4), then the data, around
# the compressor's block edges of 49,152 bytes
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
repeat_sample() { for _ in $(seq 1 $((($1 + 5999) / 6000))); do cat examples/sample.bin; done | head -c "$1"; }
# deterministic bytes that never compress
noise() { LC_ALL=C awk -v n="$1" 'BEGIN { s = 12345; for (i = 0; i < n; i++) { s = (s * 1103515245 + 12345) % 2147483648; printf "%c", int(s / 8388608) } }'; }
printf '\x00' >"$corpus/codec_pack/empty"
printf '\x00abc' >"$corpus/codec_pack/shorter_than_a_block"
{ printf '\x01'; head -c 3000 examples/sample.bin; } >"$corpus/codec_pack/save_like"
{ printf '\x03'; repeat_sample $((2 * 49152 + 10)); } >"$corpus/codec_pack/two_blocks_and_a_short_tail"
{ printf '\x02'; head -c $((49152 + 21)) /dev/zero; } >"$corpus/codec_pack/zeros_past_one_block"
{ printf '\x01'; noise 49200; head -c 2000 examples/sample.bin; } >"$corpus/codec_pack/a_block_without_a_match"

# codec_unpack: the output buffer size (16 bits, times 1 + the third byte
# % 4, doubled by its bits 2 to 4; its bits 5 and 6 pick the threads), then
# the stream: streams of packed saves, whole and damaged
stream_of() { tail -c +13 "$corpus/unpack/$1"; }
{ le16 3000; printf '\x00'; stream_of packed_by_the_tool; } >"$corpus/codec_unpack/whole"
{ le16 2999; printf '\x00'; stream_of packed_by_the_tool; } >"$corpus/codec_unpack/a_byte_too_long"
{ le16 3000; printf '\x00'; stream_of cut_off; } >"$corpus/codec_unpack/cut_off"
{ le16 3000; printf '\x00'; stream_of extra_bytes; } >"$corpus/codec_unpack/extra_bytes"
{ le16 2000; printf '\x00'; stream_of packed_zeros; } >"$corpus/codec_unpack/zeros"
{ le16 51289; printf '\x00'; stream_of expands_255_to_1; } >"$corpus/codec_unpack/expands_255_to_1"
# a match 2 KiB before the first byte
{ le16 100; printf '\x00\x15abcd\x1c\xff\x11\x00\x00'; } >"$corpus/codec_unpack/behind_the_start"
# a buffer of 375 KB (3000 times 4, doubled 5 times by the third byte's
# bits 2 to 4): the stream of a packed save
{ le16 3000; printf '\x1f'; stream_of packed_by_the_tool; } >"$corpus/codec_unpack/into_a_large_buffer"
# the long stream on 8 and 15 threads (the third byte's top bit): whole, a
# byte too long for the buffer, damaged near its middle, cut three quarters
# in, and the LZO1X-999 stream whole
{ le16 32768; printf '\xc0'; } >"$corpus/codec_unpack/long_stream_on_threads"
{ le16 32767; printf '\xe0'; } >"$corpus/codec_unpack/long_stream_a_byte_too_long"
{ le16 32768; printf '\xc0\x00\x00\x80\x11\x00\x00'; } >"$corpus/codec_unpack/long_stream_damaged"
{ le16 32768; printf '\xe2\x00\x00\xc0\x20'; } >"$corpus/codec_unpack/long_stream_cut"
{ le16 32768; printf '\xc1'; } >"$corpus/codec_unpack/long_stream_of_lzo1x_999"

# codec_threads: the threads, window and packer (first byte), long runs
# and dirty prefix (second), the output buffer (third), then the data to
# pack or the stream; see codec_threads_fuzz.cpp
{ printf '\x28\x4a\x08'; head -c 3000 examples/sample.bin; } >"$corpus/codec_threads/save_like"
{ printf '\x6d\x8a\x08'; head -c 3000 examples/sample.bin; } >"$corpus/codec_threads/save_like_by_lzo1x_999"
{ printf '\x22\x02\x08'; noise 600; head -c 1500 examples/sample.bin; noise 300; } >"$corpus/codec_threads/runs_between_records"
{ printf '\x67\xc1\x08'; head -c 4000 /dev/zero; } >"$corpus/codec_threads/zeros_by_lzo1x_999"
{ printf '\x26\x0a\x07'; head -c 2000 examples/sample.bin; } >"$corpus/codec_threads/a_byte_too_short"
{ printf '\xa8\x4a\x08\x00\x02\x11'; head -c 3000 examples/sample.bin; } >"$corpus/codec_threads/damaged"
{ printf '\x09\x4a\x2f'; stream_of packed_by_the_tool; } >"$corpus/codec_threads/a_stream"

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
