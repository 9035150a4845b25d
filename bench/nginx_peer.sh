# Sourced by the benchmarks that measure a page or file of the unit against
# nginx: nginx_start WORK PORT SERVER_BLOCK_LINES starts one nginx worker
# in the foreground with its configuration, logs and temporary files under
# WORK, listening on 127.0.0.1:PORT with the given lines inside its server
# block; its pid is left in nginx_pid.
nginx_start() {
  local work=$1 port=$2 lines=$3
  mkdir -p "$work/logs" "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { }
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    $lines
  }
}
CONF
  nginx -p "$work" -c "$work/nginx.conf" 2>"$work/logs/stderr" &
  nginx_pid=$!
}
