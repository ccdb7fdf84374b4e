# Shared by scripts/demo, scripts/soak-kill and bench/session/:
# an nginx serving a demo channel in the foreground, and an end for every
# process started from a directory. Source it; it defines functions only.

nginx_pid=

# start_nginx DIR ROOT PORT [RATE]
# Serves ROOT on 127.0.0.1:PORT, with its configuration, logs and temporary
# files in DIR (access log: DIR/logs/access.log, "path status bytes" per
# request). RATE limits every response to that many bytes per second.
# Returns once the port answers.
start_nginx() {
  local dir=$1 www=$2 port=$3 rate=${4:-0}
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
    log_format served '\$uri \$status \$body_bytes_sent';
    access_log $dir/logs/access.log served;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        root $www;
        limit_rate $rate;
    }
}
CONF
  rm -f "$dir/nginx.pid"
  nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" &
  nginx_pid=$!
  local _
  # nginx writes its pid file only once it holds the port: a port answering
  # without it is another server's, whose channel must not be taken for ours
  # (nginx keeps retrying the bind for a while before it gives up).
  for _ in $(seq 100); do
    if [ -s "$dir/nginx.pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop_nginx
  echo "nginx did not start on 127.0.0.1:$port (is the port taken?); see $dir/logs/error.log" >&2
  return 1
}

stop_nginx() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  nginx_pid=
  return 0
}

# kill_under DIR
# Ends, with SIGKILL, every process whose program or command line lies below
# DIR (an updater started detached, the install commands and the client it
# starts), but not this shell and not nginx.
kill_under() {
  local dir=$1 pids pid exe _
  for _ in $(seq 50); do
    pids=()
    for proc in /proc/[0-9]*; do
      pid=${proc#/proc/}
      exe=$(readlink "$proc/exe" 2>/dev/null || true)
      if [[ $exe == "$dir/"* ]] || tr '\0' ' ' 2>/dev/null <"$proc/cmdline" | grep -qF "$dir/"; then
        [ "$pid" != $$ ] && [ "$pid" != "$nginx_pid" ] && [ "$pid" != "$BASHPID" ] && pids+=("$pid")
      fi
    done
    [ "${#pids[@]}" -eq 0 ] && return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.05
  done
}

# step_two_running TMPDIR: whether an updater runs from a session directory.
step_two_running() {
  local proc
  for proc in /proc/[0-9]*; do
    [[ $(readlink "$proc/exe" 2>/dev/null || true) == "$1/quorvex_temp_"* ]] && return 0
  done
  return 1
}

# step_two_pids TMPDIR: the ids of the updaters started with a path into a
# session directory (as step one starts step two; start a continued step two
# the same way). One pgrep: the scan of step_two_running forks per process,
# which took seconds on a loaded machine, long enough for a fast step two to
# end unseen.
step_two_pids() {
  pgrep -f -- "$1/quorvex_temp_" || true
}

# stop_step_two TMPDIR: SIGKILL to each of step_two_pids, at once.
stop_step_two() {
  local pids
  pids=$(step_two_pids "$1")
  # shellcheck disable=SC2086 # one id a word
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

# show_log_tail LOGDIR: the last lines of the newest updater log in LOGDIR.
show_log_tail() {
  local newest
  newest=$(ls -t "$1"/*.log 2>/dev/null | head -n 1 || true)
  if [ -z "$newest" ]; then
    echo "(no updater log in $1)" >&2
    return 0
  fi
  echo "--- last lines of $newest" >&2
  tail -n "${QVX_LOG_TAIL_LINES:-25}" "$newest" | cut -f5- >&2
}

# wait_until SECONDS WHAT LOGDIR COMMAND...
# Runs COMMAND every 0.2 s until it succeeds. An updater can wait for good
# (an error box that nobody answers offscreen), so after SECONDS it gives up:
# says what it waited for, shows the end of the newest log in LOGDIR, and
# returns 1.
wait_until() {
  local limit=$1 what=$2 logdir=$3 deadline
  shift 3
  deadline=$((SECONDS + limit))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "gave up after ${limit} s waiting for $what" >&2
      show_log_tail "$logdir"
      return 1
    fi
    sleep 0.2
  done
}
