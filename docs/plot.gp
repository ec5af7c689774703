# Plots a gronfel table into a PNG, with the channel name and units from its two header lines:
#   gnuplot -e "table='out.txt'; image='out.png'" docs/plot.gp
if (!exists("table")) table = "out.txt"
if (!exists("image")) image = table . ".png"

# Every header field is right-aligned in 25 characters, so the second one starts at column 26.
header(n) = system(sprintf("sed -n %dp '%s'", n, table))
line1 = header(1)
line2 = header(2)
time_unit = line2[1:25]
name = line1[26:*]
value_unit = line2[26:*]
while (strlen(time_unit) > 0 && time_unit[1:1] eq " ") { time_unit = time_unit[2:*] }
while (strlen(name) > 0 && name[1:1] eq " ") { name = name[2:*] }
while (strlen(value_unit) > 0 && value_unit[1:1] eq " ") { value_unit = value_unit[2:*] }

set terminal pngcairo size 960,540 font "sans,11"
set output image
set title name noenhanced
set xlabel sprintf("Time [%s]", time_unit) noenhanced
set ylabel sprintf("%s [%s]", name, value_unit) noenhanced
set grid
set key off
plot table skip 2 using 1:2 with lines linewidth 1.5 linecolor rgb "#1f5fa8"
