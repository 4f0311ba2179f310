// Shared records of the command path: items, errors, contexts and the done signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nelvar {

// One configuration item: property name to text value. Keys stay sorted, which is
// also the order in which saved files list them.
struct Item : std::map<std::string, std::string> {
    using std::map<std::string, std::string>::map;

    // The value under key, or an empty text when the key is missing.
    const std::string& get(const std::string& key) const {
        static const std::string empty;
        auto it = find(key);
        return it == end() ? empty : it->second;
    }
    bool has(const std::string& key) const { return find(key) != end(); }
    // True when the value is exactly "true".
    bool B(const std::string& key) const { return get(key) == "true"; }
    // Writes a value; an empty value removes the key, as every store write does.
    void put(const std::string& key, const std::string& val) {
        if (val.empty())
            erase(key);
        else
            (*this)[key] = val;
    }

    // An unchanging copy of one large value, shared with the saves that took it, so that a
    // save copies only a pointer under the router lock. It belongs to this very item (a copy
    // of the item does not inherit it) and whoever writes the value drops it.
    struct SharedValue {
        SharedValue(const Item* o, std::string k, std::string b, std::string s = {},
                    bool text = false)
            : owner(o),
              key(std::move(k)),
              bytes(std::move(b)),
              stored(std::move(s)),
              storedText(text) {}
        const Item* owner = nullptr;
        std::string key;
        std::string bytes;
        // The file beside config.json that holds these bytes (named by their hash), and
        // whether the row comes back with them as text: worked out once, by the first save
        // that needs them or by the load that read them, under that router's save lock.
        mutable std::string stored;
        mutable bool storedText = false;
    };
    mutable std::shared_ptr<const SharedValue> shared;
    // Values from this size up are shared with the saves rather than copied.
    static constexpr size_t kShareFrom = 64u << 10;
};

// Items are shared so that a list copied before a walk stays valid while hooks remove
// items from the table behind it.
using ItemP = std::shared_ptr<Item>;

// Named arguments of a command.
using Args = std::map<std::string, std::string>;

// The error of a configuration command, in the router's own words.
struct Trap {
    std::string Msg;
    int Cat = 0;  // 2: interrupted
    const std::string& Error() const { return Msg; }
    bool operator==(const Trap&) const = default;
};

// Success is an empty optional.
using Err = std::optional<Trap>;

// The result of a command: a text, or an error.
struct Out {
    std::string text;
    Err err;
    Out() = default;
    Out(std::string t) : text(std::move(t)) {}  // NOLINT: a plain text is a success
    Out(const char* t) : text(t) {}             // NOLINT
    Out(Trap t) : err(std::move(t)) {}          // NOLINT: a trap is a failure
    Out(Err e) : err(std::move(e)) {}           // NOLINT
    bool ok() const { return !err.has_value(); }
};

// printf-style trap of category 0.
Trap trap(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The shared "interrupted" failure (category 2).
Trap interrupted();

// A closable signal: closing it wakes every waiter; closing twice is harmless.
class Done {
  public:
    void close();
    bool closed() const { return flag_.load(std::memory_order_acquire); }
    // Waits up to d; true when the signal closed.
    bool waitFor(std::chrono::milliseconds d);
    void wait();
    // Closes other whenever this closes, at once when this has closed already. other is held
    // weakly, so that a command's signal may follow the router's for its own lifetime only.
    void link(const std::shared_ptr<Done>& other);

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> flag_{false};
    std::vector<std::weak_ptr<Done>> linked_;
};
using DoneP = std::shared_ptr<Done>;

// The bytes that the script variables of one router hold: its globals and the locals of
// every job and console together, counted by the interpreter against one limit.
struct ScriptMemory {
    std::atomic<int64_t> used{0};
};

// Rights as bits; access.h names them and decides who holds which.
using Rights = unsigned;

// Told by every command of a job or a listing that showed a secret; read when its output
// is stored.
using SecretsSeen = std::shared_ptr<std::atomic<bool>>;

// Who a command or a script acts as: the user whose name says what is its own (a password,
// the rows it makes and the runs it starts) and the most of that user's rights it may use. A
// job that runs another user's text acts as that user, name and rights together in one
// value, so that no decision can take the name of one user with the rights of another.
struct Identity {
    std::string User;  // as logged in ("admin+ct" is admin)
    Rights Limit = ~Rights(0);
    // The policies of stored code that Limit keeps, each with the rights it grants and what it
    // is ("script nightly"): a command refused only for one of them says which, since nothing in
    // the command itself says why its user may not do it here.
    struct Bound {
        Rights Grants;
        std::string What;
        std::string Policy;
    };
    using BoundList = std::shared_ptr<const std::vector<Bound>>;
    BoundList Bounds = nullptr;
    // The /user row a login proved: a session acts only while that very row stands under its
    // name, so that it ends with its user and never takes the rights of a new user given the
    // name. Empty for users named by text (a script's owner), found by name at each command.
    std::shared_ptr<const Item> Row = nullptr;
};

// The users through whose hands a value or a code came: whoever wrote it into a global, and
// for code whoever made it, each with the most of its rights it could use then. Code made
// from such a value's text, or held in it, runs within the rights of every one of them.
// Shared and never changed; null for none.
using Hands = std::shared_ptr<const std::vector<Identity>>;

// The context of one command. It names who gives it: a user of /user by the name they
// logged in with, or the program itself, which holds every right. Only code can make the
// program's context, so no name a peer sends can stand for it, and a context cannot be made
// without saying which of the two it is.
struct Ctx {
    // A command of a user; the name as logged in ("admin+ct" is admin).
    static Ctx forUser(std::string user, std::string via, std::string addr = "");
    // A command given within the rights of who, such as one of a job.
    static Ctx as(Identity who, std::string via, std::string addr = "");
    // A command of the program itself: start-up, hooks, the lab.
    static Ctx program(std::string via);
    bool isProgram() const { return program_; }

    // Who gives the command. A stored script's run holds no more than its owner does, a
    // scheduled job no more than its entry's policy allows.
    Identity Who;
    std::string Via;
    std::string Addr;
    DoneP done;  // closed to stop a long command; Exec fills one in when missing
    bool Interactive = false;
    bool Internal = false;  // runs while the router is not running
    bool Lenient = false;
    // Whose hands the text this command writes may have come through besides its user's: for
    // a job, what it has read (globals, files, stored code, the output of runs) and the values
    // it names. A file it writes remembers them.
    Hands Read;
    // Set when the command shows a secret, for whoever keeps its output in a file: such a
    // file is kept like a backup. None when the output goes nowhere that lasts.
    SecretsSeen Secrets;
    // What the command did other than asked, for its console to tell; hooks that run while it
    // holds the router lock add to it too.
    mutable std::vector<std::string> Warnings;

  private:
    Ctx() = default;
    bool program_ = false;
};

// Receives each printed item; the item is valid during the call only (print reuses it for
// the next row), so a receiver that keeps it keeps a copy.
using Emit = std::function<void(const Item&)>;

}  // namespace nelvar
