// What reading the authorized keys of every account costs on a host with
// thousands of them: a generated tree of 5,000 homes with a .ssh holding an
// authorized_keys of one key and 5,000 homes without a .ssh, the cache warm.
// BM_ReadSSHKeys is the inventory's reader, which opens each key file below
// its home without following a link and checks owner, mode and links on the
// descriptor it reads; BM_ReadSSHKeysByName is the earlier reader, which read
// each file by its whole name, kept here for the comparison. The
// "per_account" counter is the time per account of the list.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs.h"
#include "inventory_diff.h"
#include "inventory_ssh.h"
#include "procfs.h"

namespace {

using agent::PasswdEntry;

constexpr int kWithKeys = 5000;
constexpr int kWithoutSSH = 5000;

// The tree, made once and removed at exit.
class Homes {
 public:
  Homes() {
    char tmpl[] = "/tmp/inventory-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    const std::string line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIM1/eknU6PhkY41e+wE3jnki3Jd0ux6k4c817escMPjg u@h\n";
    for (int i = 0; i < kWithKeys; i++) {
      std::string home = "/home/k" + std::to_string(i);
      if (!agent::MkdirAll(root_ + home + "/.ssh", 0700)) std::abort();
      if (!agent::WriteFile(root_ + home + "/.ssh/authorized_keys", line, 0600)) std::abort();
      withKeys_.push_back({"k" + std::to_string(i), static_cast<uid_t>(10000 + i), home, "/bin/bash"});
    }
    for (int i = 0; i < kWithoutSSH; i++) {
      std::string home = "/home/n" + std::to_string(i);
      if (!agent::MkdirAll(root_ + home, 0755)) std::abort();
      withoutSSH_.push_back({"n" + std::to_string(i), static_cast<uid_t>(20000 + i), home, "/bin/bash"});
    }
  }
  ~Homes() { std::filesystem::remove_all(root_); }

  const std::string& root() const { return root_; }
  // range 0: both kinds, 1: homes with keys only, 2: homes without .ssh only.
  std::vector<PasswdEntry> Accounts(int64_t range) const {
    std::vector<PasswdEntry> accounts;
    if (range != 2) accounts.insert(accounts.end(), withKeys_.begin(), withKeys_.end());
    if (range != 1) accounts.insert(accounts.end(), withoutSSH_.begin(), withoutSSH_.end());
    return accounts;
  }

 private:
  std::string root_;
  std::vector<PasswdEntry> withKeys_, withoutSSH_;
};

const Homes& homes() {
  static const Homes made;
  return made;
}

// The earlier reader: each key file read by its whole name, links followed.
agent::Readout readByName(const std::string& root, const std::vector<PasswdEntry>& accounts) {
  constexpr std::array<std::string_view, 2> kFiles = {"authorized_keys", "authorized_keys2"};
  agent::Readout out;
  std::set<std::string> seen;
  for (const PasswdEntry& account : accounts) {
    if (account.UID != 0 && !agent::LoginShell(account.Shell)) continue;
    if (account.Home.empty() || account.Home == "/") continue;
    if (!seen.insert(account.Home).second) continue;
    std::string sshDir = agent::JoinPath(account.Home, ".ssh");
    for (std::string_view file : kFiles) {
      std::string hostPath = agent::JoinPath(sshDir, file);
      auto content = agent::readSmall(agent::JoinPath(root, hostPath), agent::kKeysFileLimit);
      if (!content) {
        if (agent::Is(content.error(), agent::ErrorKind::kPermissionDenied)) out.unreadable.push_back(hostPath);
        continue;
      }
      std::vector<std::string> found = agent::ParseAuthorizedKeys(*content, account.Name);
      out.entries.insert(out.entries.end(), found.begin(), found.end());
      std::sort(out.entries.begin(), out.entries.end());
      out.entries = agent::dedupSorted(std::move(out.entries));
      if (out.entries.size() > agent::kMaxSSHKeys) out.entries.resize(agent::kMaxSSHKeys);
    }
  }
  return out;
}

void report(benchmark::State& state, std::size_t accounts) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * accounts));
  state.counters["per_account"] = benchmark::Counter(
      static_cast<double>(accounts), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadSSHKeys(benchmark::State& state) {
  const std::vector<PasswdEntry> accounts = homes().Accounts(state.range(0));
  for (auto _ : state) {
    agent::Readout got = agent::ReadSSHKeys(homes().root(), accounts);
    if (state.range(0) != 2 && got.entries.size() != agent::kMaxSSHKeys) state.SkipWithError("keys not read");
    benchmark::DoNotOptimize(got);
  }
  report(state, accounts.size());
}

void BM_ReadSSHKeysByName(benchmark::State& state) {
  const std::vector<PasswdEntry> accounts = homes().Accounts(state.range(0));
  for (auto _ : state) {
    agent::Readout got = readByName(homes().root(), accounts);
    if (state.range(0) != 2 && got.entries.size() != agent::kMaxSSHKeys) state.SkipWithError("keys not read");
    benchmark::DoNotOptimize(got);
  }
  report(state, accounts.size());
}

BENCHMARK(BM_ReadSSHKeys)->ArgName("set")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSSHKeysByName)->ArgName("set")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
