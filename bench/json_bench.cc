// Encoding cost of a rollup-sized report (about 20 KB): the compact form that
// every report pays, and the re-indent that check mode adds on top.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json.h"

namespace {

// One row of the top_cpu and top_mem lists; WriteProcs emits each field under its own key in this
// order.
struct Proc {
  int64_t pid;
  std::string name, user, exe, cmd;
  double cpu;
  uint64_t rss;
};

// The parts of the report that MakeRollup generates; everything else is a literal inside Encode.
struct Rollup {
  std::vector<Proc> top_cpu, top_mem;
  std::vector<std::string> mounts;
  std::vector<int> ports;
};

// Builds ten processes and pushes each one twice. The top_mem copy has its pid raised by 7 and its
// cpu divided by 3. For example, i=2 gives mysqld with pid 1274, cpu 4.1152 and rss 370370367, and
// its top_mem copy has pid 1281.
Rollup MakeRollup() {
  Rollup r;
  const char* names[] = {"nginx",   "php-fpm8.2", "mysqld", "redis-server",     "node",
                         "python3", "sshd",       "cron",   "systemd-journald", "dockerd"};
  for (int i = 0; i < 10; i++) {
    std::string name = names[i];
    // Long service command lines, with characters that need escaping.
    std::string cmd = "/usr/sbin/" + name + " --config /etc/" + name + "/" + name + ".conf --workers=4" +
                      " --log-level=info --pid-file=/run/" + name + ".pid --listen=0.0.0.0:8080" +
                      " --data-dir=/var/lib/" + name + " --user=www-data && logger -t " + name +
                      " \"started <ok>\" -Dlog4j.configurationFile=/etc/" + name + "/log4j2.xml" +
                      " -Xms512m -Xmx2g -XX:+UseG1GC -cp /opt/" + name + "/lib/*:/opt/" + name + "/conf";
    // i % 3 is zero only for i = 0, 3, 6 and 9, so four processes run as root and six as www-data.
    Proc p{1000 + i * 137,        name, i % 3 ? "www-data" : "root", "/usr/sbin/" + name, cmd, 12.3456 / (i + 1),
           123456789ULL * (i + 1)};
    r.top_cpu.push_back(p);
    // push_back has already stored a copy, so these changes reach only the top_mem entry.
    p.pid += 7;
    p.cpu /= 3;
    r.top_mem.push_back(p);
  }
  r.mounts = {"/", "/boot", "/boot/efi", "/var", "/home", "/srv/www", "/var/lib/mysql", "/var/log"};
  // Sixty ports from 1000 up to 19349, in steps of 311.
  for (int i = 0; i < 60; i++) r.ports.push_back(1000 + i * 311);
  return r;
}

// Writes an array value, so the caller must have just written its key. Every object has the same
// seven keys.
void WriteProcs(agent::JsonWriter& w, const std::vector<Proc>& procs) {
  w.BeginArray();
  for (const Proc& p : procs) {
    w.BeginObject();
    w.Key("pid");
    w.Int(p.pid);
    w.Key("name");
    w.String(p.name);
    w.Key("user");
    w.String(p.user);
    w.Key("exe");
    w.String(p.exe);
    w.Key("cmd");
    w.String(p.cmd);
    w.Key("cpu");
    w.Double(p.cpu);
    w.Key("rss");
    w.Uint(p.rss);
    w.EndObject();
  }
  w.EndArray();
}

// Each Begin call is paired with its End call; the whole structure is needed for the document to
// reach about 20 KB.
std::string Encode(const Rollup& r) {
  agent::JsonWriter w;
  w.BeginObject();
  w.Key("v");
  w.Int(1);
  w.Key("type");
  w.String("rollup");
  w.Key("t");
  w.Int(1700000000);
  w.Key("seq");
  w.Int(4711);
  w.Key("version");
  w.String("0.1.0");
  w.Key("agent");
  w.BeginObject();
  w.Key("pid");
  w.Int(812);
  w.Key("rss");
  w.Uint(9'437'184);
  w.Key("started");
  w.Int(1699990000);
  w.EndObject();
  w.Key("host");
  w.BeginObject();
  w.Key("hostname");
  w.String("web-01.example.org");
  w.Key("kernel");
  w.String("6.1.0-13-amd64");
  w.Key("os");
  w.String("Debian GNU/Linux 12 (bookworm)");
  w.Key("cpus");
  w.Int(4);
  w.EndObject();
  w.Key("minutes");
  w.BeginArray();
  // Fifteen minute entries, each with a timestamp 60 seconds after the one before.
  for (int m = 0; m < 15; m++) {
    w.BeginObject();
    w.Key("t");
    w.Int(1699999100 + m * 60);
    // Averages rarely come out round: most carry the full 15 to 17 digits.
    const char* keys[] = {"cpu_avg",  "cpu_max", "mem_avg", "mem_max",   "load1",
                          "swap_pct", "net_rx",  "net_tx",  "disk_read", "disk_write"};
    for (int k = 0; k < 10; k++) {
      w.Key(keys[k]);
      // Multiples of 100/7 rarely come out round. For m=0 and k=0 the value is 14.285714285714286,
      // so the double formatter has to print every digit.
      w.Double((m * 10 + k + 1) * 100.0 / 7.0);
    }
    w.Key("samples");
    w.Int(6);
    w.EndObject();
  }
  w.EndArray();
  w.Key("current");
  w.BeginObject();
  w.Key("cpu");
  w.Double(23.456);
  w.Key("mem");
  w.BeginObject();
  w.Key("total");
  w.Uint(16'777'216'000);
  w.Key("available");
  w.Uint(9'876'543'210);
  w.Key("used_pct");
  w.Double(41.13235294117647);
  w.Key("swap_pct");
  w.Double(0.5);
  w.EndObject();
  w.Key("top_cpu");
  WriteProcs(w, r.top_cpu);
  w.Key("top_mem");
  WriteProcs(w, r.top_mem);
  w.Key("disks");
  w.BeginArray();
  for (const std::string& mount : r.mounts) {
    w.BeginObject();
    w.Key("mount");
    w.String(mount);
    w.Key("fs");
    w.String("ext4");
    w.Key("total");
    w.Uint(107'374'182'400);
    w.Key("used");
    w.Uint(53'687'091'200);
    w.Key("pct");
    w.Double(50.0001);
    w.Key("full_in_h");
    w.Double(312.75);
    w.EndObject();
  }
  w.EndArray();
  w.Key("ports");
  // ports is written as null inside current; the socket list goes under listening instead.
  w.Null();
  w.EndObject();
  w.Key("listening");
  w.BeginArray();
  for (int port : r.ports) {
    w.BeginObject();
    w.Key("proto");
    w.String("tcp");
    w.Key("addr");
    w.String("0.0.0.0");
    w.Key("port");
    w.Int(port);
    w.Key("process");
    w.String("nginx");
    w.EndObject();
  }
  w.EndArray();
  w.Key("active");
  w.BeginArray();
  w.String("disk:/var");
  w.EndArray();
  w.EndObject();
  // If Finish yields no value, the result is an empty string and doc_bytes would read 0.
  return w.Finish().value_or(std::string());
}

// The rollup is built before the loop, so only the encoding is timed. The byte rate uses the size
// from the last iteration, which is the same for every iteration.
void BM_EncodeRollup(benchmark::State& state) {
  Rollup r = MakeRollup();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string doc = Encode(r);
    size = doc.size();
    // Keeps the compiler from removing the unused string and the encoding that produced it.
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["doc_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeRollup);

// Encodes the document once before timing, so each iteration measures only IndentJson on the same
// compact input.
void BM_IndentRollup(benchmark::State& state) {
  std::string compact = Encode(MakeRollup());
  std::size_t size = 0;
  for (auto _ : state) {
    std::string indented = agent::IndentJson(compact);
    size = indented.size();
    benchmark::DoNotOptimize(indented.data());
  }
  // The throughput counts the compact input bytes, not the longer indented output; indented_bytes
  // reports the output size separately.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact.size()));
  state.counters["doc_bytes"] = static_cast<double>(compact.size());
  state.counters["indented_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_IndentRollup);

}  // namespace
