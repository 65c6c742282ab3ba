# Throughput over time of automatic-mode downloads, one panel each, with
# the worker count seen from outside. bench/run passes, with -e:
#   out     the PNG to write
#   n       the number of panels
#   fileI   the samples of panel I (columns: seconds, part files growing,
#           nginx "Writing", established connections, part bytes, output
#           bytes, download MB/s, merge MB/s)
#   titleI  its title
#   rateI   the per-connection limit in MB/s, 0 when there is none
set terminal pngcairo size 1000,(n * 420) font 'sans,10' noenhanced
set output out
set multiplot layout n,1
set grid
set key top left box opaque
set xlabel 'seconds since the start of the host process'
set ylabel 'MB/s (1 MB = 10^6 bytes), over 0.4 s'
set y2label 'workers, requests, connections'
set ytics nomirror
set y2tics 0,2
set y2range [0:18]
set datafile commentschars '#'
set datafile separator '\t'
do for [i = 1:n] {
  f = value(sprintf('file%d', i))
  r = value(sprintf('rate%d', i))
  set title value(sprintf('title%d', i))
  # The merge runs far faster than the download: scale to the download and
  # let the merge's peak go off the top, with its value in the key.
  set autoscale y  # stats skips values outside a fixed range
  stats f using 7 name 'down' nooutput
  stats f using 8 name 'merge' nooutput
  set yrange [0:(down_max > 0 ? down_max * 1.6 : 1)]
  plot f using 1:7 with lines lw 2 lc rgb '#1f77b4' title 'download (part files)', \
       f using 1:8 with lines lw 2 lc rgb '#2ca02c' title sprintf('merge (merged file, then output), peak %.0f MB/s', merge_max), \
       f using 1:(r > 0 ? $2 * r : NaN) with lines dt 2 lc rgb '#7f7f7f' title (r > 0 ? 'workers x per-connection limit' : ''), \
       f using 1:2 axes x1y2 with steps lw 2 lc rgb '#d62728' title 'workers: part files growing (right axis)', \
       f using 1:3 axes x1y2 with steps lw 1 lc rgb '#ff7f0e' title 'nginx requests writing (right axis)', \
       f using 1:4 axes x1y2 with steps lw 1 dt 3 lc rgb '#9467bd' title 'established connections (right axis)'
}
unset multiplot
