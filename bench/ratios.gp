# The ratios of one bench/run: every run's ratio and the median of
# each version, with the target of each. bench/run passes, with -e:
#   out          the PNG to write
#   data         the points, five blocks (gnuplot indexes 0-4): the
#                current DLL's runs, the baseline's runs, the current
#                median, the baseline median, the targets; columns x, ratio
#   before       1 when the baseline ran, else 0
#   count        how many ratios there are
#   xtic_labels  the tics of the ratios, as set xtics takes them
set terminal pngcairo size 1000,460 font 'sans,10' noenhanced
set output out
set grid ytics
set key top right box opaque
set ylabel 'ostrel time / peer time'
set xrange [0.5:count + 0.5]
set yrange [0:*]
eval 'set xtics (' . xtic_labels . ')'
set datafile commentschars '#'
set datafile separator '\t'
set title 'the merge and the whole call against their peers (below the dashes: within target)'
# Median marks are horizontal bars a little wider than the runs' spread.
half_bar = 0.09
if (before) {
  plot data index 4 using ($1 - 0.4):2:(0.8):(0) with vectors nohead dt 2 lw 2 lc rgb '#d62728' title 'target', \
       data index 1 using 1:2 with points pt 6 ps 1.2 lc rgb '#7f7f7f' title 'before, each run', \
       data index 3 using 1:2:(half_bar) with xerrorbars pt -1 lw 3 lc rgb '#7f7f7f' title 'before, median', \
       data index 0 using 1:2 with points pt 7 ps 1.2 lc rgb '#1f77b4' title 'after, each run', \
       data index 2 using 1:2:(half_bar) with xerrorbars pt -1 lw 3 lc rgb '#1f77b4' title 'after, median'
} else {
  plot data index 4 using ($1 - 0.4):2:(0.8):(0) with vectors nohead dt 2 lw 2 lc rgb '#d62728' title 'target', \
       data index 0 using 1:2 with points pt 7 ps 1.2 lc rgb '#1f77b4' title 'each run', \
       data index 2 using 1:2:(half_bar) with xerrorbars pt -1 lw 3 lc rgb '#1f77b4' title 'median'
}
