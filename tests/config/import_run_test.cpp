// The import on the real program, over the API, REST and the browser console's call.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(ImportRun, UsersAddedWithoutAPasswordAreNamedByEveryRoad) {
    testing::expectClientScriptPasses("tests/config/import_users_librouteros.py");
}

}  // namespace
}  // namespace nelvar
