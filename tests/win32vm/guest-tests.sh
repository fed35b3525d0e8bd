# Runs in the guest (as /job/run.sh): the 32-bit build's unit tests and every
# end-to-end group under 32-bit Wine, each with a time limit, and the WoW64
# case in a 64-bit prefix. Writes each suite's output to /out/<suite>.log and
# one line per suite to /out/summary: "<suite> <status> <seconds>".
export WINEPREFIX=/opt/wine32 WINEDEBUG=-all TMPDIR=/tmp
unset DISPLAY
limit=$(cat /job/suite-timeout)
# The WoW64 case looks for its 64-bit prefix in the temporary folder.
ln -s /opt/wine-wow64 /tmp/checksum-wine-wow64
# A persistent wineserver: without it Wine stops its services whenever the
# last program exits, and under emulation each program pays 10-30 s to
# start them again. The 64-bit prefix gets one too.
wineserver -p
WINEPREFIX=/opt/wine-wow64 wineserver -p
wine cmd /c exit 0 >/dev/null 2>&1
WINEPREFIX=/opt/wine-wow64 wine cmd /c exit 0 >/dev/null 2>&1

suite() {  # suite NAME COMMAND...
  name=$1
  shift
  start=$(cut -d' ' -f1 /proc/uptime)
  timeout -k 10 "$limit" "$@" > "/out/$name.log" 2>&1
  status=$?
  end=$(cut -d' ' -f1 /proc/uptime)
  echo "$name $status $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')" >> /out/summary
  echo "$name: status $status" > /dev/console
}
cd /job
suite unit wine /job/unit_tests.exe
for group in $(cat /job/groups); do
  suite "e2e_$group" python3 /job/run.py --exe /job/checksum.exe --exec-prefix="/job/wine-run i686" \
    --hold-file /job/hold_file.exe --planted-dll /job/bcrypt.dll "$group"
done
exit 0
