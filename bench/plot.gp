# The benchmark's plots, from results.csv and threads.csv:
#   gnuplot -e "results='bench/results'" bench/plot.gp
# throughput.png: MiB/s against size, save-like data, every program;
# threads.png: packing against the number of threads, in one process.
set datafile separator ","
set terminal pngcairo size 1100,460 font ",10"
csv = results."/results.csv"
cores = system("awk -F, 'NR > 1 && $4 == \"lzop\" { print $5; exit }' ".csv)
programs = system("awk -F, 'NR > 1 && $1 == \"save-like\" && ($3 == \"pack\" || $3 == \"unpack\") && !seen[$4]++ { printf \"%s \", $4 }' ".csv)

set output results."/throughput.png"
set multiplot layout 1,2 title "Save-like data (LZO1X-1), ".cores." cores: MiB/s of unpacked data, median of the runs; corvane-xN runs on N cores"
set logscale x 2
set logscale y 10
set xrange [3000:1500000000]
set xlabel "file size"
set ylabel "MiB/s"
set key top left
set grid
set xtics ("4K" 4096, "64K" 65536, "1M" 1048576, "16M" 16777216, "256M" 268435456, "1G" 1073741824)
rows(direction, program) = sprintf("< awk -F, '$1==\"save-like\" && $3==\"%s\" && $4==\"%s\"' %s", direction, program, csv)
do for [direction in "pack unpack"] {
    set title direction
    plot for [p in programs] rows(direction, p) using 2:12 with linespoints title p
}
unset multiplot

set output results."/threads.png"
set terminal pngcairo size 700,460 font ",10"
unset logscale
set autoscale
set xtics 1
set xlabel "threads"
set ylabel "MiB/s"
set y2label "speed-up over one thread"
set y2tics
set key top left
set title "Packing save-like data in one process, ".cores." cores (bench/codec_speed.cpp)" noenhanced
set xrange [0.5:*]
set yrange [0:*]
set y2range [0:*]
plot results."/threads.csv" skip 1 using 1:2 with linespoints title "MiB/s", \
     results."/threads.csv" skip 1 using 1:3 axes x1y2 with linespoints title "speed-up", \
     results."/threads.csv" skip 1 using 1:1 axes x1y2 with lines dashtype 2 title "ideal speed-up"
