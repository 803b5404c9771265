// Cost of the process signals per process: one sample's pass over a process
// list shaped like a busy web server's (kernel threads, services, workers,
// shells and cron jobs with long command lines), none of them suspicious.
//
// KM_BENCH_ITERATIONS=N fixes the iteration count, so that two builds can be
// timed side by side as whole runs.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "procs_signals.h"

namespace {

struct Shape {
  const char* name;
  const char* exe;
  std::vector<std::string> args;
};

const std::vector<Shape> kShapes = {
    {"nginx", "/usr/sbin/nginx", {"nginx: worker process"}},
    {"php-fpm8.2", "/usr/sbin/php-fpm8.2", {"php-fpm: pool www"}},
    {"mysqld",
     "/usr/sbin/mysqld",
     {"/usr/sbin/mysqld", "--basedir=/usr", "--datadir=/var/lib/mysql", "--plugin-dir=/usr/lib/mysql/plugin",
      "--log-error=/var/log/mysql/error.log"}},
    {"java",
     "/usr/lib/jvm/java-17-openjdk-amd64/bin/java",
     {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "-Xms512m", "-Xmx2g", "-XX:+UseG1GC", "-Dfile.encoding=UTF-8",
      "-cp", "/opt/app/lib/*:/opt/app/conf", "com.example.app.Main", "--spring.profiles.active=prod"}},
    {"node", "/usr/bin/node", {"node", "/srv/app/dist/server.js", "--port", "3000"}},
    {"python3",
     "/usr/bin/python3.11",
     {"/usr/bin/python3", "/usr/bin/gunicorn", "--workers", "4", "--bind", "unix:/run/gunicorn.sock",
      "app.wsgi:application"}},
    {"sshd", "/usr/sbin/sshd", {"sshd: deploy@pts/0"}},
    {"bash", "/usr/bin/bash", {"-bash"}},
    {"sh", "/usr/bin/dash", {"/bin/sh", "-c", "cd / && run-parts --report /etc/cron.hourly"}},
    {"redis-server", "/usr/bin/redis-server", {"/usr/bin/redis-server 127.0.0.1:6379"}},
    {"sudo", "/usr/bin/sudo", {"sudo", "-u", "www-data", "php", "/var/www/artisan", "queue:work", "--tries=3"}},
    {"containerd-shim",
     "/usr/bin/containerd-shim-runc-v2",
     {"/usr/bin/containerd-shim-runc-v2", "-namespace", "moby", "-id", "0123456789abcdef", "-address",
      "/run/containerd/containerd.sock"}},
};

std::string Raw(const std::vector<std::string>& args) {
  std::string raw;
  for (const std::string& a : args) raw += a + '\0';
  return raw;
}

std::vector<agent::Proc> Processes(int n) {
  std::vector<agent::Proc> out;
  for (int i = 0; i < n; i++) {
    agent::Proc p;
    p.PID = 100 + i;
    p.startTime = 1000 + static_cast<uint64_t>(i);
    if (i % 3 == 0) {  // a third are kernel threads, as on most hosts
      p.Name = "kworker/" + std::to_string(i % 8) + ":1";
      p.kernel = true;
      out.push_back(p);
      continue;
    }
    const Shape& s = kShapes[static_cast<std::size_t>(i) % kShapes.size()];
    p.Name = s.name;
    p.Exe = s.exe;
    p.exeKnown = true;
    p.argv0 = s.args[0];
    std::string raw = Raw(s.args);
    raw.pop_back();
    p.args = raw;
    p.Cmd = raw;
    for (char& c : p.Cmd) c = c == '\0' ? ' ' : c;
    p.CPU = i % 50 == 1 ? 95 : 0.5;
    out.push_back(p);
  }
  return out;
}

void BM_ProcessSignals(benchmark::State& state) {
  agent::ProcessSignals signals(getpid(), agent::CommandLineForm::kRedacted);
  std::vector<agent::Proc> procs = Processes(static_cast<int>(state.range(0)));
  agent::Instant now = agent::Instant::Now();
  for (auto _ : state) {
    signals.Update(now, procs, {});
    benchmark::DoNotOptimize(signals.signals());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

[[maybe_unused]] const bool registered = [] {
  auto* b = benchmark::RegisterBenchmark("ProcessSignals", BM_ProcessSignals)->Arg(3000);
  if (const char* n = std::getenv("KM_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
  return true;
}();

}  // namespace
