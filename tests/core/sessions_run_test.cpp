// A session ends with its user, on the real program: every kind of session (API, SSH, Telnet,
// FTP, the browser console's token, the web terminal) of a user disabled, removed, replaced by
// a full user of the same name or removed by a model change acts no more; a re-enabled user
// works again, a new group applies to the open session, and the admin's sessions go on. What a
// session has under way (transfers, commands, terminals) ends with it, and a reset carries
// only the console of an admin who held every right.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(SessionsRun, ASessionEndsWithItsUser) {
    testing::expectClientScriptPasses("tests/core/sessions_librouteros.py");
}

TEST(SessionsRun, WhatASessionHasUnderWayEndsWithIt) {
    testing::expectClientScriptPasses("tests/core/under_way_librouteros.py");
}

TEST(SessionsRun, AResetCarriesOnlyAnAdminWhoHeldEveryRight) {
    testing::expectClientScriptPasses("tests/core/reset_carry_librouteros.py");
}

}  // namespace
}  // namespace nelvar
