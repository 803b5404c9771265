// Cost of redacting one line: the full rule set against the four base
// patterns alone, on the command lines a web server's top lists show, on
// lines that carry secrets, on cron lines, and on one command line of the
// 4 KiB that the sampler reads at most.
//
// KM_BENCH_ITERATIONS=N fixes every benchmark's iteration count, so that two
// runs of the whole program can be timed side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "redact.h"

namespace {

// What the twenty reported processes of a sample look like on a busy host.
const std::vector<std::string> kServiceLines = {
    "nginx: worker process",
    "nginx: master process /usr/sbin/nginx -g daemon on; master_process on;",
    "php-fpm: pool www",
    "php-fpm: master process (/etc/php/8.2/fpm/php-fpm.conf)",
    "/usr/sbin/mysqld --basedir=/usr --datadir=/var/lib/mysql --plugin-dir=/usr/lib/mysql/plugin "
    "--log-error=/var/log/mysql/error.log --pid-file=/run/mysqld/mysqld.pid --socket=/run/mysqld/mysqld.sock",
    "/usr/bin/redis-server 127.0.0.1:6379",
    "/usr/lib/jvm/java-17-openjdk-amd64/bin/java -Xms512m -Xmx2g -XX:+UseG1GC -Dfile.encoding=UTF-8 "
    "-Djava.awt.headless=true -cp /opt/app/lib/*:/opt/app/conf com.example.app.Main --spring.profiles.active=prod",
    "/usr/bin/python3 /usr/bin/gunicorn --workers 4 --bind unix:/run/gunicorn.sock app.wsgi:application",
    "node /srv/app/dist/server.js --port 3000",
    "/usr/sbin/sshd -D -o PasswordAuthentication=no",
    "/lib/systemd/systemd-journald",
    "/usr/bin/dockerd -H fd:// --containerd=/run/containerd/containerd.sock",
    "/usr/sbin/cron -f",
    "/usr/bin/memcached -m 64 -p 11211 -u memcache -l 127.0.0.1 -P /var/run/memcached/memcached.pid",
    "postgres: 15/main: checkpointer",
    "/usr/lib/postgresql/15/bin/postgres -D /var/lib/postgresql/15/main -c config_file=/etc/postgresql/15/main/postgresql.conf",
    "/usr/sbin/apache2 -k start",
    "/usr/bin/containerd",
    "sshd: deploy@pts/0",
    "-bash",
};

// Lines whose values must not leave the host.
const std::vector<std::string> kSecretLines = {
    "mysqldump -uroot -pS3cretPw --single-transaction shop",
    "restic -r s3:https://s3.example.com/backups --password-file /root/.restic backup /srv",
    "env RESTIC_PASSWORD=Hunter2pw restic backup /etc",
    "curl -sSf -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhcHAifQ.c2lnbmF0dXJl' https://api.example.com/v1",
    "sshpass -p Hunter2pw ssh -p 2222 backup@10.0.0.7",
    "redis-cli -h 10.0.0.5 -a S3cretPw --no-auth-warning ping",
    "docker login -u deploy -p Hunter2pw registry.example.com",
    "git clone https://ghp_abcdefghijklmnopqrstuvwxyz0123456789@github.com/org/repo.git",
    "/usr/bin/app --db-password Hunter2pw --api-key=K3yV4lue --listen 0.0.0.0:8080",
    "java -Dspring.datasource.password=Hunter2pw -Djavax.net.ssl.keyStorePassword=changeit -jar app.jar",
};

const std::vector<std::string> kCronLines = {
    "/etc/crontab: 17 * * * * root cd / && run-parts --report /etc/cron.hourly",
    "/etc/cron.d/backup: 0 3 * * * root mysqldump -u backup --password='two words' shop | gzip > /var/backups/shop.sql.gz",
    "/etc/cron.d/certbot: 0 */12 * * * root test -x /usr/bin/certbot && perl -e 'sleep int(rand(43200))' && certbot -q renew",
    "/var/spool/cron/crontabs/deploy: */5 * * * * curl -fsS -u monitor:Hunter2pw https://status.example.com/ping >/dev/null",
    "/etc/cron.d/php: 09,39 * * * * root [ -x /usr/lib/php/sessionclean ] && /usr/lib/php/sessionclean",
};

std::string LongLine() {
  std::string line = "/opt/app/bin/worker";
  while (line.size() < 4096) line += " --queue=jobs-" + std::to_string(line.size()) + " -Dkey.path=/etc/app/k";
  line.resize(4096);
  return line;
}

template <std::string (*Fn)(std::string_view)>
void Lines(benchmark::State& state, const std::vector<std::string>& lines) {
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(Fn(line));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}

template <std::string (*Fn)(std::string_view)>
void Sample(benchmark::State& state) {
  Lines<Fn>(state, kServiceLines);
}
template <std::string (*Fn)(std::string_view)>
void Secrets(benchmark::State& state) {
  Lines<Fn>(state, kSecretLines);
}
template <std::string (*Fn)(std::string_view)>
void Cron(benchmark::State& state) {
  Lines<Fn>(state, kCronLines);
}
template <std::string (*Fn)(std::string_view)>
void Long(benchmark::State& state) {
  static const std::vector<std::string> lines = {LongLine()};
  Lines<Fn>(state, lines);
}

void Register(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(name, fn);
  if (const char* n = std::getenv("KM_BENCH_ITERATIONS")) b->Iterations(std::atoll(n));
}

[[maybe_unused]] const bool registered = [] {
  Register("Base/sample", Sample<agent::redactBase>);
  Register("Full/sample", Sample<agent::Redact>);
  Register("Base/secrets", Secrets<agent::redactBase>);
  Register("Full/secrets", Secrets<agent::Redact>);
  Register("Base/cron", Cron<agent::redactBase>);
  Register("Full/cron", Cron<agent::Redact>);
  Register("Base/long", Long<agent::redactBase>);
  Register("Full/long", Long<agent::Redact>);
  return true;
}();

}  // namespace
