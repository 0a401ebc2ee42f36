# Throughput against size for the three programs, from results.csv:
#   gnuplot -e "results='bench/results'" bench/plot.gp
set datafile separator ","
set terminal pngcairo size 1100,460 font ",10"
set output results."/throughput.png"
set multiplot layout 1,2 title "Save-like data (LZO1X-1): throughput of unpacked data, median of the runs"
set logscale x 2
set xlabel "file size"
set ylabel "MiB/s"
set key top left
set grid
set xtics ("4K" 4096, "64K" 65536, "1M" 1048576, "16M" 16777216, "256M" 268435456, "1G" 1073741824)
do for [direction in "pack unpack"] {
    set title direction
    plot for [p in "corvane lzop reference"] results."/results.csv" \
        using ((strcol(1) eq "save-like" && strcol(3) eq direction && strcol(4) eq p) ? $2 : 1/0):11 \
        with linespoints title p
}
unset multiplot
