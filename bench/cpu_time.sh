# Sourced by the benchmark scripts that charge each side with the CPU of its
# whole process: the kernel's own account of the waited child (wait4), in
# microseconds, not the 10-ms steps of /usr/bin/time.

# file command... : runs the command and writes its user and system CPU
# seconds, "user system", to the file, from wait4's account of it.
cpu_time() {
  /usr/bin/python3 -c '
import os, sys
pid = os.fork()
if pid == 0:
    try:
        os.execvp(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as out:
    out.write("%.6f %.6f\n" % (usage.ru_utime, usage.ru_stime))
sys.exit(os.waitstatus_to_exitcode(status))' "$@"
}
