// Whose hands a text came through. A global, a file and a stored row's code each remember the
// users who wrote what they hold, each with the most of its rights it could use then; so does
// a value taken out of them and the output of a run. Text turned into code, stored where the
// router runs it or imported runs within the rights of every one of them, whichever of these
// roads it took: one record, kept here, for all of them.
#pragma once

#include <string>

#include "core/types.h"

namespace nelvar {

struct Router;

// The hands of both; a user in both keeps what both of its limits allow.
Hands joinHands(const Hands& a, const Hands& b);
Hands handOf(const Identity& who);

// Whether a and b are one user: the same name, and no row proved for either that is not the
// other's (an earlier user of the name, whose row was removed since, is someone else).
bool sameUser(const Identity& a, const Identity& b);

// who held within what hand, a user it is, may use: its limit and the policies that keep it.
void narrowBy(Identity& who, const Identity& hand);

// Who acts when who runs a text that came through hands: within the rights of each of them,
// as the one whose rights bind it (actingFor), whose rows what it makes are. The caller holds
// the router lock.
Identity withinHands(Router& r, Identity who, const Hands& hands);
// How a refusal names a hand: its user, and the policies of stored code that hold it there
// ("admin (text of script lib runs only within its policy read,test)").
std::string handName(const Identity& hand);
// The users among hands who lack a right that who holds, by name and joined by ", ": those
// a refusal of what who runs within them names. The caller holds the router lock.
std::string bindingHands(Router& r, const Identity& who, const Hands& hands);

// The hands a file's contents came through: whoever last wrote them, with what its job had
// read, and whoever put the file where it stands since. A user removed or replaced since
// holds nothing. Null for the program's own files and for rows of a configuration older than
// the record, which are the admin's. The caller holds the router lock.
Hands fileHands(Router& r, const Item& fileRow);
// ctx wrote the file's contents now: they are its own and what it had read, and nobody's who
// wrote them before. The caller holds the router lock.
void wroteFile(Router& r, Item& fileRow, const Ctx& ctx);
// ctx put the file where it stands (a rename, its folder's move): whoever imports it from
// there takes it from ctx's hands as well as from its writer's. The caller holds the router
// lock.
void placedFile(Router& r, Item& fileRow, const Ctx& ctx);
// What a refusal of the file's contents run or loaded by who within their hands names: "NAME
// was last written by w", or "written or moved by" when one of those it names only moved the
// file there; empty when none of them holds fewer rights than who. The caller holds the
// router lock.
std::string fileBinders(Router& r, const Identity& who, const Item& fileRow);

// The field of a store's rows whose text keeps its writer: a file's "contents", a script's
// "source", a scheduler entry's "on-event"; null for every other store.
const char* writtenField(const std::string& store);
// The hands that the text of a row's field came through, for a reader that takes it out as a
// value (field empty: the whole row): a file's contents, and the code of a script or a
// scheduler entry, which holds what a run of the row holds: its owner (none named: the admin)
// within its policy. Null for every other field, whose text (a comment, a name) is the
// reader's own. The caller holds the router lock.
Hands textHands(Router& r, const std::string& store, const Item& row, const std::string& field);

// The hands of the code of every script and scheduler entry that an export of the menus under
// root shows ("" for the whole configuration), as textHands gives them. The caller holds the
// router lock.
Hands codeUnder(Router& r, const std::string& root);

}  // namespace nelvar
