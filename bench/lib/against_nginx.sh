# Sourced by the benchmarks that measure a quillory answer against nginx
# serving the same bytes with wrk (bench/http/run, bench/read/run).
#
# The machine may be shared with builds, so one wrk run per side says little:
# both sides are measured in the same rounds, each round in the other order
# than the last, each run after a second of warm-up, and the ratio is the
# median of the rounds' own ratios, printed with its spread.
#   SERVER_CPUS, LOAD_CPUS: taskset lists (0-7, 8-11) pinning the servers and
#     wrk, the same way for both sides
#   BENCH_ROUNDS (5), BENCH_SECONDS (5)

pin_server=""; pin_load=""
[ -n "${SERVER_CPUS:-}" ] && pin_server="taskset -c $SERVER_CPUS"
[ -n "${LOAD_CPUS:-}" ] && pin_load="taskset -c $LOAD_CPUS"
bench_rounds=${BENCH_ROUNDS:-5}
bench_seconds=${BENCH_SECONDS:-5}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The CPUs a pinned server may run on: quillory starts one I/O thread per
# CPU it may use, and nginx gets as many workers (its "auto" counts the
# machine's CPUs, not the ones it is pinned to).
server_cpu_count() { $pin_server nproc; }

# write_nginx_conf DIR PORT LOCATION: a foreground nginx under DIR serving
# LOCATION (a location block) on 127.0.0.1:PORT.
write_nginx_conf() {
  mkdir -p "$1/logs"
  # As root, nginx workers would switch to an unprivileged user that cannot
  # read the private temp directory; keep them as the current user.
  user_line=""
  [ "$(id -u)" = 0 ] && user_line="user $(id -un);"
  cat > "$1/nginx.conf" <<CONF
$user_line
worker_processes $(server_cpu_count);
daemon off;
pid $1/nginx.pid;
error_log $1/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 5;
  types { text/plain txt; }
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen 127.0.0.1:$2;
    $3
  }
}
CONF
}

wrk_rps() {  # url seconds
  $pin_load wrk -t4 -c64 -d"$2s" "$1" | awk '/Requests\/sec/ {print $2}'
}

# CPU time of a process and its children (nginx's workers), in clock ticks.
cpu_ticks() {
  for p in $1 $(pgrep -P "$1" 2>/dev/null); do cat "/proc/$p/stat" 2>/dev/null; done |
    awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t + 0 }'
}

median_of() { echo "$@" | tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# compare_rounds LABEL OURS_URL OURS_PID NGINX_URL NGINX_PID TARGET: a line per
# round (requests/s, and the server's CPU time per request, which wrk's own
# limit does not blur), then the medians and the ratio line
# "LABEL ratio: R (rounds A..B, median of N; target >= T)".
compare_rounds() {
  all_ours="" all_theirs="" all_ratios="" all_cpu_ours="" all_cpu_theirs=""
  hz=$(getconf CLK_TCK)
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; servers on ${SERVER_CPUS:-any CPU}" \
    "($(server_cpu_count) I/O threads / nginx workers), wrk on ${LOAD_CPUS:-any CPU}"
  r=1
  while [ "$r" -le "$bench_rounds" ]; do
    if [ $((r % 2)) = 1 ]; then order="ours theirs"; else order="theirs ours"; fi
    for side in $order; do
      if [ "$side" = ours ]; then url=$2 pid=$3; else url=$4 pid=$5; fi
      wrk_rps "$url" 1 >/dev/null
      t0=$(cpu_ticks "$pid")
      v=$(wrk_rps "$url" "$bench_seconds")
      t1=$(cpu_ticks "$pid")
      us=$(awk -v d="$((t1 - t0))" -v hz="$hz" -v v="$v" -v s="$bench_seconds" 'BEGIN { printf "%.2f", d / hz * 1e6 / (v * s) }')
      if [ "$side" = ours ]; then ours=$v cpu_ours=$us; else theirs=$v cpu_theirs=$us; fi
    done
    ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
    echo "round $r: quillory $ours, nginx $theirs requests/s, ratio $ratio;" \
      "server CPU per request: quillory $cpu_ours us, nginx $cpu_theirs us"
    all_ours="$all_ours $ours" all_theirs="$all_theirs $theirs" all_ratios="$all_ratios $ratio"
    all_cpu_ours="$all_cpu_ours $cpu_ours" all_cpu_theirs="$all_cpu_theirs $cpu_theirs"
    r=$((r + 1))
  done
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  lo=$(echo $all_ratios | tr ' ' '\n' | sort -g | head -n1)
  hi=$(echo $all_ratios | tr ' ' '\n' | sort -g | tail -n1)
  echo "quillory $1: median $(median_of $all_ours) requests/s, $(median_of $all_cpu_ours) us of server CPU each"
  echo "nginx $1: median $(median_of $all_theirs) requests/s, $(median_of $all_cpu_theirs) us of server CPU each"
  awk -v m="$(median_of $all_ratios)" -v lo="$lo" -v hi="$hi" -v n="$bench_rounds" -v t="$6" -v l="$1" \
    'BEGIN { printf "%s ratio: %.2f (rounds %.2f..%.2f, median of %d; target >= %.2f)\n", l, m, lo, hi, n, t }'
}
