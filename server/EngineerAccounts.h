#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ov::server {

// The engineers who may sign in to the console, each with their own name
// (shown to the person) and password, kept in a file of one line per
// account: "scrypt$<log2 N>$<r>$<p>$<salt hex>$<key hex>", a tab, the name.
// Passwords are stored only as salted scrypt keys (OpenSSL's scrypt).
// The server reads the file again when it changes, so accounts added or
// removed with `orvela-server account` count without a restart.
// Thread: every method may be called from any thread.
class EngineerAccounts {
  public:
    // file may be empty: then there are no accounts. The file is looked at
    // for changes at most once per lookEvery.
    explicit EngineerAccounts(std::string file,
                              std::chrono::milliseconds lookEvery = std::chrono::seconds(1));

    // Reads the file. Answers an error, or "".
    std::string load();

    // Whether name has an account and password is its password. Slow by
    // design: one scrypt key derivation, also for an unknown name, at the
    // cost of an account picked by the name (costLog2For), so that timing
    // does not tell which names exist even when accounts differ in cost.
    // stamp, when given, receives the account's stamp on success.
    bool verify(const std::string& name, const std::string& password, std::string* stamp = nullptr);
    bool exists(const std::string& name);
    // The scrypt cost verify spends on name: its account's, or for an
    // unknown name that of an account picked by a keyed hash of the name
    // (always the same one for that name). 0 when there are no accounts.
    int costLog2For(const std::string& name);
    // A short digest of the account's stored key, or "" when there is no
    // such account. A new password (or the name removed and added again)
    // gives a new salt and so a new stamp: sign-ins made before it no longer match.
    std::string stamp(const std::string& name);
    std::vector<std::string> names();

    // Changes to the file, written whole to a new file and renamed over the
    // old one (mode 0600), under a lock on FILE.lock so that commands run at
    // the same time apply one after another. Each answers an error, or "".
    std::string add(const std::string& name, const std::string& password,
                    int costLog2 = kDefaultCostLog2);
    std::string setPassword(const std::string& name, const std::string& password,
                            int costLog2 = kDefaultCostLog2);
    std::string remove(const std::string& name);

    // A name as it is kept and shown: trimmed; none when it is empty, over
    // 64 bytes or holds a control character.
    static std::optional<std::string> cleanName(const std::string& raw);
    // Answers why a password cannot be used, or "".
    static std::string passwordProblem(const std::string& password);

    // scrypt with N = 2^costLog2, r = 8, p = 1 and a random 16-byte salt.
    static std::string hashPassword(const std::string& password, int costLog2 = kDefaultCostLog2);
    static bool checkPassword(const std::string& password, const std::string& stored);

    static constexpr int kDefaultCostLog2 = 15;  // 32 MiB and about 0.1 s per check

  private:
    // Re-reads the file when it was replaced, or its modification time or size changed.
    void refresh();
    std::string readLocked();
    // The stored key verify checks name against; "" when there are no accounts.
    std::string keyForLocked(const std::string& name) const;
    std::string writeLocked(const std::map<std::string, std::string>& accounts);
    // Reads the file under the edit lock, lets change edit the accounts
    // (answering an error, or "") and writes them back.
    using Edit = std::function<std::string(std::map<std::string, std::string>&)>;
    std::string edit(bool mayBeMissing, const Edit& change);

    const std::string file_;
    const std::chrono::milliseconds lookEvery_;
    const std::string
        standInKey_;  // random per process: which account an unknown name stands in for
    std::mutex lock_;
    std::map<std::string, std::string> accounts_;       // name -> stored key; guarded by lock_
    std::chrono::steady_clock::time_point lastLook_{};  // guarded by lock_
    long long readMtimeNs_ = -1;                        // of the file last read; guarded by lock_
    long long readSize_ = -1;                           // guarded by lock_
    unsigned long long readInode_ = 0;  // each rewrite is a new file; guarded by lock_
};

}  // namespace ov::server
