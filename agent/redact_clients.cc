// The password options of well-known clients, which only mean a password
// for that program (ssh -p 2222 is a port, sshpass -p a password), and the
// positional and connect-string forms of a few of them.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "redact_scan.h"

namespace agent::redaction {
namespace {

constexpr std::size_t npos = std::string_view::npos;

std::string_view textOf(const Line& line, const Word& w) { return line.text.substr(w.begin, w.end - w.begin); }

// The program a word runs: without the quotes or parenthesis of a shell
// string around it and without its directory.
std::string_view programOf(std::string_view word) {
  while (!word.empty() && (isQuote(word.front()) || word.front() == '(' || word.front() == '`')) word.remove_prefix(1);
  while (!word.empty() && (isQuote(word.back()) || word.back() == ')' || word.back() == ';' || word.back() == '`')) {
    word.remove_suffix(1);
  }
  std::size_t slash = word.rfind('/');
  return slash == npos ? word : word.substr(slash + 1);
}

// A word of its own that separates two commands.
bool separator(std::string_view word) {
  return word == "|" || word == "||" || word == "&&" || word == ";" || word == "&" || word == "|&";
}

// The words of the command whose program is words[at], up to the next
// command of the line ("x;" ends one too).
std::span<const Word> argumentsOf(const Line& line, std::span<const Word> words, std::size_t at) {
  if (textOf(line, words[at]).ends_with(';')) return words.subspan(at + 1, 0);
  std::size_t end = at + 1;
  while (end < words.size()) {
    std::string_view word = textOf(line, words[end]);
    if (separator(word)) break;
    end++;
    if (word.ends_with(';')) break;
  }
  return words.subspan(at + 1, end - at - 1);
}

bool isOption(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// --- options of named clients ---

// What of an option's value stays visible: nothing, or the user in front of
// the separator of user:password, user%password, user,password; or the
// names of cookie pairs.
enum class Keep { kNothing, kBeforeColon, kBeforePercent, kBeforeComma, kCookieNames };

struct ClientOption {
  std::string_view option;  // "-p", "--user"
  bool glued;               // -pSECRET, --user=SECRET
  bool spaced;              // -p SECRET
  Keep keep = Keep::kNothing;
};

struct Client {
  std::vector<std::string_view> programs;
  std::string_view after;  // the options count only after this subcommand (docker login)
  std::vector<ClientOption> options;
  bool wraps = false;  // the first operand is a command of its own (sshpass -p X ssh -p 2222)
};

const std::vector<Client>& clients() {
  static const std::vector<Client> table = {
      {{"sshpass"}, "", {{"-p", true, true}}, true},
      {{"redis-cli"}, "", {{"-a", true, true}}},
      {{"ldapsearch", "ldapmodify", "ldapadd", "ldapdelete", "ldapwhoami", "ldapcompare", "ldapmodrdn", "ldapexop",
        "ldapurl"},
       "",
       {{"-w", true, true}}},
      {{"ldappasswd"}, "", {{"-w", true, true}, {"-a", true, true}, {"-s", true, true}}},
      {{"zip", "unzip", "zipcloak"}, "", {{"-P", true, true}}},
      {{"7z", "7za", "7zr", "7zz"}, "", {{"-p", true, false}}},  // "-p" alone asks
      {{"sqlcmd", "bcp", "osql"}, "", {{"-P", true, true}}},
      {{"docker", "podman", "nerdctl", "buildah", "skopeo", "helm", "oras", "az"}, "login", {{"-p", true, true}}},
      {{"smbclient", "rpcclient", "smbcacls", "smbcquotas", "smbget", "smbtar", "net"},
       "",
       {{"-U", true, true, Keep::kBeforePercent}, {"--user", true, true, Keep::kBeforePercent}}},
      {{"curl"},
       "",
       {{"-u", true, true, Keep::kBeforeColon},
        {"--user", true, true, Keep::kBeforeColon},
        {"-U", true, true, Keep::kBeforeColon},
        {"--proxy-user", true, true, Keep::kBeforeColon},
        {"-E", true, true, Keep::kBeforeColon},  // certificate:password
        {"--cert", true, true, Keep::kBeforeColon},
        {"--oauth2-bearer", true, true},
        {"-b", true, true, Keep::kCookieNames},
        {"--cookie", true, true, Keep::kCookieNames}}},
      {{"lftp"}, "", {{"-u", true, true, Keep::kBeforeComma}}},
      {{"mongo", "mongosh", "mongodump", "mongorestore", "mongoexport", "mongoimport", "mongostat", "mongotop",
        "mongofiles"},
       "",
       {{"-p", true, true}}},
      {{"useradd", "usermod"}, "", {{"-p", true, true}}},  // the password hash
      {{"ipmitool"}, "", {{"-P", true, true}}},
      {{"openssl"}, "", {{"-k", false, true}, {"-K", false, true}}},
      {{"keytool"}, "", {{"-new", false, true}}},
      {{"ncftp", "ncftpget", "ncftpput", "ncftpls"}, "", {{"-p", true, true}}},
      {{"ssh-keygen"}, "", {{"-N", true, true}, {"-P", true, true}}},  // new and old passphrase
      {{"racadm"}, "", {{"-p", true, true}}},
      {{"snmpwalk", "snmpbulkwalk", "snmpget", "snmpgetnext", "snmpbulkget", "snmpset", "snmptable", "snmptrap",
        "snmpstatus", "snmpdf", "snmpinform"},
       "",
       {{"-c", true, true}, {"-A", true, true}, {"-X", true, true}}},  // community, auth and privacy passphrases
  };
  return table;
}

// The value span of one option word, or false. `next` is the word after it.
bool optionValue(const Line& line, const ClientOption& o, const Word& word, const Word* next, Span& value) {
  std::string_view w = textOf(line, word);
  auto spacedValue = [&] {
    if (!o.spaced || next == nullptr || line[next->begin] == '-') return false;
    value = Span{next->begin, line.valueEnd(next->begin)};
    return true;
  };
  if (w == o.option) return spacedValue();
  if (o.option.starts_with("--")) {
    if (!o.glued || !w.starts_with(o.option) || w.size() <= o.option.size() || w[o.option.size()] != '=') return false;
    std::size_t begin = word.begin + o.option.size() + 1;
    value = Span{begin, line.valueEnd(begin)};
    return true;
  }
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
  if (o.glued && w.starts_with(o.option) && o.option.size() == 2) {
    std::size_t begin = word.begin + 2;
    value = Span{begin, line.valueEnd(begin)};
    return true;
  }
  // A bundle of flags that ends with the option: zip -rP SECRET, curl -su USER:PW.
  if (o.option.size() == 2 && w.back() == o.option[1] &&
      std::all_of(w.begin() + 1, w.end(), [](char c) { return IsAsciiAlpha(c); })) {
    return spacedValue();
  }
  return false;
}

void hideKept(const Line& line, Span value, Keep keep, Spans& out) {
  // 'alice%secret' keeps its closing quote: only the secret goes.
  if (value.end - value.begin >= 2 && isQuote(line[value.begin]) && line[value.end - 1] == line[value.begin] &&
      keep != Keep::kNothing) {
    value.end--;
  }
  if (keep == Keep::kCookieNames) {
    // A value without "=" names a cookie file.
    if (line.text.substr(value.begin, value.end - value.begin).find('=') == npos) return;
    hideCookiePairs(line, isQuote(line[value.begin]) ? value.begin + 1 : value.begin, out);
    return;
  }
  if (keep != Keep::kNothing) {
    char sep = keep == Keep::kBeforeColon ? ':' : keep == Keep::kBeforePercent ? '%' : ',';
    std::size_t at = line.text.substr(value.begin, value.end - value.begin).find(sep);
    if (at == npos) return;  // a user alone
    value.begin += at + 1;
  }
  hideValue(line, value.begin, value.end, out);
}

void hideClientOptions(const Line& line, const Client& client, std::span<const Word> args, Spans& out) {
  bool counting = client.after.empty();
  for (std::size_t i = 0; i < args.size(); i++) {
    if (!counting) {
      counting = textOf(line, args[i]) == client.after;
      continue;
    }
    if (client.wraps && !isOption(textOf(line, args[i]))) return;
    const Word* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    for (const ClientOption& o : client.options) {
      Span value;
      if (!optionValue(line, o, args[i], next, value)) continue;
      hideKept(line, value, o.keep, out);
      if (next != nullptr && value.begin >= next->begin) i++;  // the value was the next word
      break;
    }
  }
}

// --- positional passwords ---

// The words that are not options, skipping the values of the options named.
std::vector<Word> positionals(const Line& line, std::span<const Word> args, std::string_view optionsWithValue) {
  std::vector<Word> out;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view w = textOf(line, args[i]);
    if (!isOption(w)) {
      out.push_back(args[i]);
    } else if (w.size() == 2 && optionsWithValue.find(w[1]) != npos) {
      i++;
    }
  }
  return out;
}

// htpasswd -b FILE USER PASSWORD, htpasswd -nb USER PASSWORD.
void hideHtpasswd(const Line& line, std::span<const Word> args, Spans& out) {
  bool batch = false, toStdout = false;
  for (const Word& w : args) {
    std::string_view t = textOf(line, w);
    if (!isOption(t) || t.starts_with("--")) continue;
    batch = batch || t.find('b') != npos;
    toStdout = toStdout || t.find('n') != npos;
  }
  if (!batch) return;
  std::vector<Word> words = positionals(line, args, "Cr");
  std::size_t index = toStdout ? 1 : 2;
  if (index < words.size()) hideValue(line, words[index].begin, line.valueEnd(words[index].begin), out);
}

// rabbitmqctl add_user NAME PASSWORD, change_password NAME PASSWORD.
void hideRabbitmqctl(const Line& line, std::span<const Word> args, Spans& out) {
  std::vector<Word> words = positionals(line, args, "npt");
  for (std::size_t i = 0; i + 2 < words.size(); i++) {
    std::string_view verb = textOf(line, words[i]);
    if (verb == "add_user" || verb == "change_password" || verb == "authenticate_user") {
      hideValue(line, words[i + 2].begin, line.valueEnd(words[i + 2].begin), out);
      return;
    }
  }
}

// The words that follow `verb` in the command, options left out.
std::vector<Word> operandsAfter(const Line& line, std::span<const Word> args, std::string_view verb,
                                std::string_view optionsWithValue) {
  std::vector<Word> words = positionals(line, args, optionsWithValue);
  for (std::size_t i = 0; i < words.size(); i++) {
    if (textOf(line, words[i]) == verb)
      return std::vector<Word>(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  }
  return {};
}

void hideWord(const Line& line, const Word& w, Spans& out) { hideValue(line, w.begin, line.valueEnd(w.begin), out); }

// vault login TOKEN (a method's NAME=value pairs are assignments).
void hideVaultLogin(const Line& line, std::span<const Word> args, Spans& out) {
  std::vector<Word> words = operandsAfter(line, args, "login", "");
  if (!words.empty() && textOf(line, words[0]).find('=') == npos) hideWord(line, words[0], out);
}

// openssl passwd [-6] [-salt S] PASSWORD...
void hideOpensslPasswd(const Line& line, std::span<const Word> args, Spans& out) {
  std::vector<Word> words;
  bool after = false;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string_view w = textOf(line, args[i]);
    if (!after) {
      after = w == "passwd";
    } else if (w == "-salt" || w == "-in") {
      i++;
    } else if (!isOption(w)) {
      hideWord(line, args[i], out);
    }
  }
}

// isql DSN USER PASSWORD, wpa_passphrase SSID PASSPHRASE.
void hidePositional(const Line& line, std::span<const Word> args, std::size_t index, Spans& out) {
  std::vector<Word> words = positionals(line, args, "");
  if (index < words.size()) hideWord(line, words[index], out);
}

// composer config http-basic.HOST USER PASSWORD, github-oauth.HOST TOKEN.
void hideComposerAuth(const Line& line, std::span<const Word> args, Spans& out) {
  std::vector<Word> words = operandsAfter(line, args, "config", "");
  if (words.empty()) return;
  std::string_view key = textOf(line, words[0]);
  std::size_t index = key.starts_with("http-basic.") ? 2 : 1;
  for (std::string_view prefix :
       {"http-basic.", "github-oauth.", "gitlab-oauth.", "gitlab-token.", "bitbucket-oauth.", "bearer."}) {
    if (key.starts_with(prefix) && index < words.size()) {
      hideWord(line, words[index], out);
      return;
    }
  }
}

// mysqladmin password NEW.
void hideMysqladmin(const Line& line, std::span<const Word> args, Spans& out) {
  for (std::size_t i = 0; i + 1 < args.size(); i++) {
    if (textOf(line, args[i]) == "password") hideValue(line, args[i + 1].begin, line.valueEnd(args[i + 1].begin), out);
  }
}

// git config --global user.password X, aws configure set aws_secret_access_key X,
// CONFIG SET requirepass X: a secret-named key, then its value.
void hideConfigValues(const Line& line, std::span<const Word> words, Spans& out) {
  static constexpr std::string_view kSetters[] = {"set",     "config", "--global",      "--system",
                                                  "--local", "--add",  "--replace-all", "--unset"};
  for (std::size_t i = 1; i + 1 < words.size(); i++) {
    std::string_view before = textOf(line, words[i - 1]);
    bool setter = std::any_of(std::begin(kSetters), std::end(kSetters),
                              [&](std::string_view s) { return EqualsIgnoreCase(before, s); });
    std::string_view key = textOf(line, words[i]);
    if (!setter || key.find('=') != npos || isOption(key) || !SecretName(key)) continue;
    hideValue(line, words[i + 1].begin, line.valueEnd(words[i + 1].begin), out);
  }
}

// The clients by program name.
const std::unordered_map<std::string_view, const Client*>& clientsByProgram() {
  static const std::unordered_map<std::string_view, const Client*> index = [] {
    std::unordered_map<std::string_view, const Client*> map;
    for (const Client& client : clients()) {
      for (std::string_view program : client.programs) map.emplace(program, &client);
    }
    return map;
  }();
  return index;
}

}  // namespace

void findClientPasswords(const Line& line, Spans& out) {
  const std::vector<Word>& words = line.words;
  const auto& index = clientsByProgram();
  for (std::size_t at = 0; at < words.size(); at++) {
    std::string_view program = programOf(textOf(line, words[at]));
    if (program.empty()) continue;
    std::span<const Word> args = argumentsOf(line, words, at);
    if (auto client = index.find(program); client != index.end()) hideClientOptions(line, *client->second, args, out);
    if (program == "htpasswd") hideHtpasswd(line, args, out);
    if (program == "rabbitmqctl") hideRabbitmqctl(line, args, out);
    if (program == "mysqladmin") hideMysqladmin(line, args, out);
    if (program == "vault") hideVaultLogin(line, args, out);
    if (program == "openssl") hideOpensslPasswd(line, args, out);
    if (program == "isql") hidePositional(line, args, 2, out);
    if (program == "wpa_passphrase") hidePositional(line, args, 1, out);
    if (program == "composer") hideComposerAuth(line, args, out);
  }
  hideConfigValues(line, words, out);
}

// --- user/password@database and user:password for chpasswd ---

namespace {

constexpr std::string_view kOracleClients[] = {"sqlplus", "sqlldr", "expdp", "impdp", "exp",   "imp",
                                               "rman",    "dgmgrl", "sql",   "sqlcl", "tkprof"};
// Words after which a bare user/password logs on.
constexpr std::string_view kLogonWords[] = {"connect", "conn", "target", "catalog", "auxiliary"};
constexpr std::string_view kLogonKeys[] = {"userid=", "target=", "catalog=", "auxiliary=", "explain="};

bool oneOf(std::span<const std::string_view> list, std::string_view word) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view s) { return EqualsIgnoreCase(word, s); });
}

bool identifierChar(char c) { return isAlnum(c) || c == '_' || c == '$' || c == '#'; }

// In USER/PASSWORD[@CONNECT] starting at `begin`, the password's span; the
// connect part is required unless `bare` allows it to be missing.
bool logonPassword(const Line& line, std::size_t begin, std::size_t end, bool bare, Span& password) {
  std::size_t i = begin;
  while (i < end && isQuote(line[i])) i++;
  if (i == end || !(IsAsciiAlpha(line[i]) || line[i] == '_')) return false;
  while (i < end && identifierChar(line[i])) i++;
  if (i == end || line[i] != '/') return false;
  std::size_t pw = i + 1;
  std::size_t stop = pw;
  while (stop < end && line[stop] != '@' && !isQuote(line[stop])) stop++;
  if (stop == pw || line[pw] == '/') return false;
  if (stop == end || line[stop] != '@') {
    if (!bare) return false;
  }
  password = Span{pw, stop};
  return true;
}

void hideOracleLogons(const Line& line, const std::vector<Word>& words, Spans& out) {
  bool firstArgument = false;  // the word after the client is its logon
  for (std::size_t i = 0; i < words.size(); i++) {
    std::string_view w = textOf(line, words[i]);
    std::size_t begin = words[i].begin;
    bool bare = firstArgument && !isOption(w);
    if (i > 0 && oneOf(kLogonWords, textOf(line, words[i - 1]))) bare = true;
    for (std::string_view key : kLogonKeys) {
      if (w.size() > key.size() && EqualsIgnoreCase(w.substr(0, key.size()), key)) {
        begin += key.size();
        bare = true;
      }
    }
    if (oneOf(kOracleClients, programOf(w))) {
      firstArgument = true;
      continue;
    }
    if (!isOption(w)) firstArgument = false;
    Span password;
    if (logonPassword(line, begin, words[i].end, bare, password)) hideValue(line, password.begin, password.end, out);
  }
}

// echo 'user:password' | chpasswd
void hideChpasswd(const Line& line, const std::vector<Word>& words, Spans& out) {
  for (const Word& word : words) {
    std::size_t i = word.begin;
    while (i < word.end && isQuote(line[i])) i++;
    std::size_t user = i;
    while (i < word.end && (isAlnum(line[i]) || line[i] == '_' || line[i] == '-' || line[i] == '.')) i++;
    if (i == user || i == word.end || line[i] != ':') continue;
    std::size_t stop = i + 1;
    while (stop < word.end && !isQuote(line[stop])) stop++;
    hideValue(line, i + 1, stop, out);
  }
}

}  // namespace

void findConnectStrings(const Line& line, Spans& out) {
  const std::vector<Word>& words = line.words;
  bool oracle = false, chpasswd = false;
  for (const Word& w : words) {
    std::string_view program = programOf(textOf(line, w));
    oracle =
        oracle || std::find(std::begin(kOracleClients), std::end(kOracleClients), program) != std::end(kOracleClients);
    chpasswd = chpasswd || program == "chpasswd";
  }
  if (oracle) hideOracleLogons(line, words, out);
  if (chpasswd) hideChpasswd(line, words, out);
}

}  // namespace agent::redaction
