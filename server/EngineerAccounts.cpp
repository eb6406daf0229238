#include "EngineerAccounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "Crypto.h"

namespace ov::server {
namespace {

constexpr int kBlockSize = 8;  // r
constexpr int kParallel = 1;   // p
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNameMax = 64;
constexpr std::size_t kPasswordMin = 10;
constexpr std::size_t kPasswordMax = 1024;

std::optional<std::string> derive(const std::string& password, const std::string& salt,
                                  int costLog2, int r, int p) {
    if (costLog2 < 10 || costLog2 > 20 || r < 1 || r > 32 || p < 1 || p > 4) return std::nullopt;
    std::string key(kKeyBytes, '\0');
    const std::uint64_t n = std::uint64_t(1) << costLog2;
    const std::uint64_t maxMemory = 2 * 128 * std::uint64_t(r) * (n + std::uint64_t(p)) + (1 << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(),
                       reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n,
                       static_cast<std::uint64_t>(r), static_cast<std::uint64_t>(p), maxMemory,
                       reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1)
        return std::nullopt;
    return key;
}

std::optional<std::string> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

std::string stampOf(const std::string& stored) {
    const Digest digest = crypto::sha256(stored);
    return crypto::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

struct StoredKey {
    int costLog2 = 0, r = 0, p = 0;
    std::string salt, key;
};

std::optional<StoredKey> parseStored(const std::string& stored) {
    std::vector<std::string> parts;
    std::stringstream in(stored);
    for (std::string part; std::getline(in, part, '$');) parts.push_back(part);
    if (parts.size() != 6 || parts[0] != "scrypt") return std::nullopt;
    StoredKey out;
    int* numbers[] = {&out.costLog2, &out.r, &out.p};
    for (int i = 0; i < 3; ++i) {
        auto [end, error] = std::from_chars(parts[i + 1].data(),
                                            parts[i + 1].data() + parts[i + 1].size(), *numbers[i]);
        if (error != std::errc() || end != parts[i + 1].data() + parts[i + 1].size())
            return std::nullopt;
    }
    auto salt = fromHex(parts[4]);
    auto key = fromHex(parts[5]);
    if (!salt || !key || key->size() != kKeyBytes) return std::nullopt;
    out.salt = std::move(*salt);
    out.key = std::move(*key);
    return out;
}

// An exclusive lock on a file of its own beside the accounts file, held
// from the read to the rename: the accounts file itself is replaced by each
// write, so a lock on it would not be seen by the next writer.
class EditLock {
  public:
    explicit EditLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~EditLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_;
};

}  // namespace

EngineerAccounts::EngineerAccounts(std::string file, std::chrono::milliseconds lookEvery)
    : file_(std::move(file)), lookEvery_(lookEvery), standInKey_(crypto::randomBytes(16)) {}

std::optional<std::string> EngineerAccounts::cleanName(const std::string& raw) {
    const auto first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    std::string name = raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
    if (name.size() > kNameMax) return std::nullopt;
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    return name;
}

std::string EngineerAccounts::passwordProblem(const std::string& password) {
    if (password.size() < kPasswordMin) return "a password needs at least 10 characters";
    if (password.size() > kPasswordMax) return "a password has at most 1024 bytes";
    return "";
}

std::string EngineerAccounts::hashPassword(const std::string& password, int costLog2) {
    const std::string salt = crypto::randomBytes(16);
    auto key = derive(password, salt, costLog2, kBlockSize, kParallel);
    if (!key) return "";
    return "scrypt$" + std::to_string(costLog2) + "$" + std::to_string(kBlockSize) + "$" +
           std::to_string(kParallel) + "$" + crypto::hex(salt) + "$" + crypto::hex(*key);
}

bool EngineerAccounts::checkPassword(const std::string& password, const std::string& stored) {
    auto parsed = parseStored(stored);
    if (!parsed) return false;
    auto key = derive(password, parsed->salt, parsed->costLog2, parsed->r, parsed->p);
    return key && CRYPTO_memcmp(key->data(), parsed->key.data(), kKeyBytes) == 0;
}

std::string EngineerAccounts::load() {
    std::lock_guard guard(lock_);
    lastLook_ = std::chrono::steady_clock::now();
    return readLocked();
}

std::string EngineerAccounts::readLocked() {
    if (file_.empty()) return "";
    struct stat info {};
    std::ifstream in(file_);
    if (!in || ::stat(file_.c_str(), &info) != 0) return "cannot read the accounts file " + file_;
    std::map<std::string, std::string> accounts;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        const auto tab = line.find('\t');
        auto name = tab == std::string::npos ? std::nullopt : cleanName(line.substr(tab + 1));
        if (!name || !parseStored(line.substr(0, tab)))
            return "line " + std::to_string(number) + " of " + file_ + " is not an account";
        accounts[*name] = line.substr(0, tab);
    }
    accounts_ = std::move(accounts);
    readMtimeNs_ =
        static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    readSize_ = static_cast<long long>(info.st_size);
    readInode_ = static_cast<unsigned long long>(info.st_ino);
    return "";
}

void EngineerAccounts::refresh() {
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (file_.empty() || now - lastLook_ < lookEvery_) return;
    lastLook_ = now;
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) {
        accounts_.clear();  // the file is gone: so are its accounts
        readMtimeNs_ = readSize_ = -1;
        return;
    }
    const long long mtime =
        static_cast<long long>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    if (mtime == readMtimeNs_ && static_cast<long long>(info.st_size) == readSize_ &&
        static_cast<unsigned long long>(info.st_ino) == readInode_)
        return;
    readLocked();  // a broken file keeps the accounts last read
}

bool EngineerAccounts::verify(const std::string& name, const std::string& password,
                              std::string* stamp) {
    refresh();
    std::string stored;
    {
        std::lock_guard guard(lock_);
        stored = keyForLocked(name);
    }
    if (stored.empty()) {
        hashPassword(password);  // no accounts at all: still the same work
        return false;
    }
    const bool matches = checkPassword(password, stored);
    std::lock_guard guard(lock_);
    auto found = accounts_.find(name);
    if (!matches || found == accounts_.end() || found->second != stored) return false;
    if (stamp) *stamp = stampOf(stored);
    return true;
}

std::string EngineerAccounts::stamp(const std::string& name) {
    refresh();
    std::lock_guard guard(lock_);
    auto found = accounts_.find(name);
    return found == accounts_.end() ? std::string() : stampOf(found->second);
}

std::string EngineerAccounts::keyForLocked(const std::string& name) const {
    if (auto found = accounts_.find(name); found != accounts_.end()) return found->second;
    if (accounts_.empty()) return "";
    const Digest digest = crypto::sha256(standInKey_ + name);
    std::uint64_t pick = 0;
    for (int i = 0; i < 8; ++i) pick = (pick << 8) | digest[static_cast<std::size_t>(i)];
    return std::next(accounts_.begin(), static_cast<std::ptrdiff_t>(pick % accounts_.size()))
        ->second;
}

int EngineerAccounts::costLog2For(const std::string& name) {
    refresh();
    std::lock_guard guard(lock_);
    auto parsed = parseStored(keyForLocked(name));
    return parsed ? parsed->costLog2 : 0;
}

bool EngineerAccounts::exists(const std::string& name) {
    refresh();
    std::lock_guard guard(lock_);
    return accounts_.count(name) > 0;
}

std::vector<std::string> EngineerAccounts::names() {
    refresh();
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& [name, stored] : accounts_) out.push_back(name);
    return out;
}

std::string EngineerAccounts::writeLocked(const std::map<std::string, std::string>& accounts) {
    std::string temporary = file_ + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600, a name no one else writes
    if (fd < 0) return "cannot write a new file beside " + file_;
    std::string text =
        "# orvela-server engineer accounts: scrypt key, a tab, the name. Edit with: orvela-server "
        "account\n";
    for (const auto& [name, stored] : accounts) text += stored + "\t" + name + "\n";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return "cannot write " + file_;
    }
    return readLocked();
}

std::string EngineerAccounts::edit(bool mayBeMissing, const Edit& change) {
    std::lock_guard guard(lock_);
    const EditLock fileLock(file_ + ".lock");
    if (!fileLock.held()) return "cannot lock " + file_ + ".lock";
    struct stat info {};
    if (!mayBeMissing || ::stat(file_.c_str(), &info) == 0)
        if (std::string problem = readLocked(); !problem.empty()) return problem;
    auto accounts = accounts_;
    if (std::string problem = change(accounts); !problem.empty()) return problem;
    return writeLocked(accounts);
}

std::string EngineerAccounts::add(const std::string& rawName, const std::string& password,
                                  int costLog2) {
    auto name = cleanName(rawName);
    if (!name) return "a name has 1 to 64 bytes and no control characters";
    if (std::string problem = passwordProblem(password); !problem.empty()) return problem;
    return edit(true, [&](std::map<std::string, std::string>& accounts) -> std::string {
        if (accounts.count(*name) > 0) return "there is already an account named " + *name;
        accounts[*name] = hashPassword(password, costLog2);
        return "";
    });
}

std::string EngineerAccounts::setPassword(const std::string& name, const std::string& password,
                                          int costLog2) {
    if (std::string problem = passwordProblem(password); !problem.empty()) return problem;
    return edit(false, [&](std::map<std::string, std::string>& accounts) -> std::string {
        if (accounts.count(name) == 0) return "there is no account named " + name;
        accounts[name] = hashPassword(password, costLog2);
        return "";
    });
}

std::string EngineerAccounts::remove(const std::string& name) {
    return edit(false, [&](std::map<std::string, std::string>& accounts) -> std::string {
        if (accounts.erase(name) == 0) return "there is no account named " + name;
        return "";
    });
}

}  // namespace ov::server
