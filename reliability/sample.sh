#!/usr/bin/env bash
# Samples a process every 0.2 s until it ends or the file STOP exists; then
# prints its peak resident memory (VmHWM, kB), its peak and last descriptor
# count, and its resident memory at the end.
# Usage: sample.sh PID STOP
pid=$1 stop=$2
peak_fds=0 fds=0
while [ ! -e "$stop" ] && [ -d "/proc/$pid" ]; do
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  [ "$fds" -gt "$peak_fds" ] && peak_fds=$fds
  sleep 0.2
done
hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null)
fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
alive=yes; [ -d "/proc/$pid" ] || alive=NO
echo "server: alive=$alive peak_rss_kb=${hwm:-?} rss_end_kb=${rss:-?} peak_fds=$peak_fds fds_end=$fds"
