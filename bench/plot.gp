# Throughput against size for the three programs, from results.csv:
#   gnuplot -e "results='bench/results'" bench/plot.gp
set datafile separator ","
set terminal pngcairo size 1100,460 font ",10"
set output results."/throughput.png"
set multiplot layout 1,2 title "Save-like data (LZO1X-1): MiB/s of unpacked data, median of the runs, one run of the benchmark"
set logscale x 2
set logscale y 10
set xrange [3000:1500000000]
set xlabel "file size"
set ylabel "MiB/s"
set key bottom right
set grid
set xtics ("4K" 4096, "64K" 65536, "1M" 1048576, "16M" 16777216, "256M" 268435456, "1G" 1073741824)
csv = results."/results.csv"
rows(direction, program) = sprintf("< awk -F, '$1==\"save-like\" && $3==\"%s\" && $4==\"%s\"' %s", direction, program, csv)
do for [direction in "pack unpack"] {
    set title direction
    plot for [p in "corvane lzop reference"] rows(direction, p) using 2:11 with linespoints title p
}
unset multiplot
