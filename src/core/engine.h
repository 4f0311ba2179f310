// The command engine's helpers: path splitting, API query words, value comparison and
// the lenient import mode. Exec itself and the item verbs are methods of Router.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/types.h"

namespace nelvar {

struct Router;
struct Menu;

// Holds the router lock for one command. Checked builds abort when the same thread already
// holds it through Exec: a print callback, hook or menu command calling Exec again.
class ExecLock {
  public:
    explicit ExecLock(Router& r);
    ~ExecLock();
    ExecLock(const ExecLock&) = delete;
    ExecLock& operator=(const ExecLock&) = delete;

  private:
    [[maybe_unused]] const Router* r_ = nullptr;
    std::unique_lock<std::mutex> lk_;
};

// Names the command Exec runs as the router's actor for as long as it runs; the caller
// holds the router lock.
class ActingScope {
  public:
    ActingScope(Router& r, const Ctx& ctx, const Args& args);
    ~ActingScope();
    ActingScope(const ActingScope&) = delete;
    ActingScope& operator=(const ActingScope&) = delete;

  private:
    Router& r_;
    const Ctx* ctx_;
    const Args* args_;
};

// A command path with blanks or slashes in the form "/a/b/c".
std::string normPath(std::string_view path);

// (menu path, command word) of a normalised path; "/print" gives ("", "print").
std::pair<std::string, std::string> splitCmd(std::string_view path);

// True when the item passes the API query words (an empty list passes everything).
bool evalQuery(const std::vector<std::string>& words, const Item& it);

// The value of a row's property, or null when the row has none.
using Lookup = std::function<const std::string*(const std::string& name)>;

// The query words read once, so that a print over many rows does not parse them per row.
class Query {
  public:
    explicit Query(const std::vector<std::string>& words);
    bool match(const Item& it) const;
    // Tests a row that need not exist as an item, such as the shown form of a stored one.
    bool match(const Lookup& find) const;
    bool empty() const { return ops_.empty(); }

  private:
    struct Op {
        enum Kind { Ops, Absent, Greater, Less, Has, Equal } kind;
        std::string name;
        std::string value;  // the operator characters for Ops
        bool hasValue = false;
    };
    std::vector<Op> ops_;
};

// The equality test of a query word: the value as written, or yes/no read as true/false.
bool queryEquals(const Item& it, const std::string& name, const std::string& value);

// What a menu shows of its items: the .id of a list menu's item and every visible field
// with a value, but not the type of an interface view. Read once for a walk over many rows.
class ShownFields {
  public:
    // Without withSensitive the values of sensitiveFields and the contents of backup files,
    // which hold every secret, stay hidden.
    explicit ShownFields(const Menu& m, bool withSensitive = true);
    // The value the menu shows under name, or null.
    const std::string* find(const Item& it, const std::string& name) const;
    // The shown copy of an item.
    Item of(const Item& it) const;
    // Makes o the shown copy of an item. Rows of one table mostly show the same keys, so o,
    // holding the previous row, then only takes the new values; a key that comes or goes
    // costs one node, not a new copy.
    void fill(Item& o, const Item& it) const;
    // Whether the shown copy of an item holds a secret: a value of sensitiveFields, or the
    // contents of a backup.
    bool revealsSecret(const Item& it) const;

  private:
    // A field of the menu that it shows to this reader.
    bool named(const std::string& key) const;
    bool shows(const std::string& key, const std::string& value) const;
    bool secret(const Item& it, const std::string& key) const;

    const Menu& m_;
    bool withID_;
    bool withoutType_;
    bool withSensitive_;
    bool hideBackups_;  // a backup's contents hold every secret
};

// Whether the menu shows some value only to the sensitive right: a secret field, or the
// contents of a file, which for a backup hold every secret. Without one the reader's rights
// change nothing of what it shows.
bool showsSecrets(const Menu& m);

// -1, 0 or 1: as numbers, else as durations, else as bytes.
int cmpVals(const std::string& a, const std::string& b);

std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The value of a named argument; an argument that was not given reads as empty text.
const std::string& argText(const Args& args, const std::string& key);

// Lenient import mode: drops what this router does not take, with warnings in ctx.
void lenientArgs(Ctx& ctx, Router& r, const Menu& m, Args& args);
// Drops the argument that err names and runs op again, up to six times; the last error.
Err retryLenient(Ctx& ctx, const Menu& m, Args& args, Err err, const std::function<Err()>& op);

// The configuration export of one menu path prefix (empty: everything), with or without
// sensitive values; the caller holds the router lock. Filled in by the export code at
// process start; until then the export verb answers "no such command".
using MenuExport = std::function<std::string(Router&, const std::string& prefix, bool sensitive)>;
extern MenuExport menuExport;

// Runs the menu's get hook on its one item, or with an empty item for a list menu.
void runGetHook(Router& r, const Menu& m, Item* it);

// The order in which every interface shows an item's keys: .id, the menu's fields, the
// rest sorted. The entries stay the item's own, valid while it is unchanged.
std::vector<const Item::value_type*> orderedEntries(const Menu* m, const Item& it);
// The place of a key in that order: 0 for .id, then the menu's fields as declared; every
// other key shares the last place and keeps its order by name.
uint32_t shownRank(const Menu* m, const std::string& key);

}  // namespace nelvar
