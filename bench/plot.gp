# plot.gp: median time against tree size, the provider beside each peer.
# gnuplot -e "data='plot.dat'; out='plot.png'" plot.gp
set terminal png size 1500,520 font ",10"
set output out
set datafile columnheaders
set logscale xy
set grid
set key top left opaque box
set xlabel "objects in the tree"
set ylabel "median time (ms)"
set offsets graph 0.05, graph 0.05, 0, 0
set multiplot layout 1,3 title "Provider against the administrator's tools (lower is better)"

set title "create"
plot data using 2:(column("create.provider")) with linespoints lw 2 pt 7 title "provider create", \
     "" using 2:(column("create.cp_chown")) with linespoints pt 5 title "cp -r + chown -R", \
     "" using 2:(column("create.cp_a")) with linespoints pt 9 title "cp -a", \
     "" using 2:(column("create.provider")):1 with labels offset 0,1 notitle

set title "delete"
plot data using 2:(column("delete.provider")) with linespoints lw 2 pt 7 title "provider delete", \
     "" using 2:(column("delete.rm_rf")) with linespoints pt 5 title "rm -rf", \
     "" using 2:(column("delete.provider")):1 with labels offset 0,1 notitle

set title "ownership walk and move"
plot data using 2:(column("chown.provider_walk")) with linespoints lw 2 pt 7 title "provider walk", \
     "" using 2:(column("create.chown_r")) with linespoints pt 5 title "chown -R", \
     "" using 2:(column("move.provider")) with linespoints lw 2 pt 6 title "provider move", \
     "" using 2:(column("move.mv")) with linespoints pt 4 title "mv"

unset multiplot
