// The menu schema: every configuration menu, its fields and how it is shown.
// Built once before any router exists; read without a lock afterwards.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nelvar {

struct Field {
    std::string Name;
    std::string Def;
    std::string Kind = "str";
    bool RO = false;
    bool Req = false;
    bool Hide = false;
    std::string Ref;
    std::vector<std::string> Extra;
    std::vector<std::string> Enum;
};

struct FlagDef {
    std::string Ch;
    std::string Name;
    std::string Field;
    std::string Val;
};

struct Menu {
    std::string Path;
    std::string Title;
    bool Single = false;
    std::string View;
    std::string TypeVal;
    std::vector<Field> Fields;
    std::vector<std::string> Cols;
    std::vector<FlagDef> Flags;
    std::string Unique;
    bool NoAdd = false;
    bool NoRemove = false;
    bool NoSet = false;
    bool Dyn = false;
    bool Detail = false;
    bool Ordered = false;
    std::vector<std::string> Cmds;
    bool NoSave = false;
    bool std_ = false;
    // Keyed by views of the names in Fields, which stay put once the menu is built.
    std::unordered_map<std::string_view, const Field*> fmap;

    // The path of the table that holds this menu's items.
    const std::string& Store() const { return View.empty() ? Path : View; }
    // The field of that name, or null.
    const Field* field(const std::string& name) const {
        auto it = fmap.find(name);
        return it == fmap.end() ? nullptr : it->second;
    }
    bool hasCmd(const std::string& w) const;
    // Whether a row of this menu can show a property of that name: a field, a flag's field
    // or the id. A find or a where clause may name nothing else.
    bool hasProperty(const std::string& name) const;
    // Builds the name index that field() reads, once the fields are final.
    void index();
};

using MenuOpt = std::function<void(Menu&)>;

Field parseField(std::string_view spec);
std::vector<FlagDef> flags(const std::string& spec);

// The options of M.
MenuOpt fl(std::vector<std::string> specs);
MenuOpt single();
MenuOpt view(std::string store, std::string typeVal);
MenuOpt cols(const std::string& names);
MenuOpt flg(const std::string& spec);
MenuOpt uniq(std::string name);
MenuOpt cmds(const std::string& words);
MenuOpt noadd();
MenuOpt norm();
MenuOpt noset();
MenuOpt dyn();
MenuOpt stdf();  // "std": appends comment and disabled
MenuOpt ordered();
MenuOpt detail();

// Builds a menu and registers it; only while the schema is built.
const Menu* M(const std::string& path, const std::string& title, std::vector<MenuOpt> opts);

// Process-wide registries.
extern std::unordered_map<std::string, const Menu*> menus;
extern std::vector<const Menu*> menuList;
extern std::set<std::string> cmdPrefixes;
extern const std::set<std::string> specialCommandHelp;
extern const std::vector<std::string> defaultListCommands;
extern const std::vector<std::string> defaultSingleCommands;

// Builds the whole schema once; later calls do nothing.
void buildSchema();

// The menu at a path, or null.
const Menu* menuAt(const std::string& path);

// The browser console's JSON form of a menu.
nlohmann::ordered_json menuJSON(const Menu& m);

// The catalogue, one function per group of menus, called in this order by buildSchema.
void catalogSystem();
void catalogInterfaces();
void catalogIP();
void catalogRest();

}  // namespace nelvar
