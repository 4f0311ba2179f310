// One find selects one set of rows on every road of the real program, and a find a road
// cannot read changes nothing: stored scripts, imports and the ssh console, driven by
// librouteros and ssh.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(WhereAgreeRun, EveryRoadSelectsTheScriptLanguagesRowsOrRefuses) {
    testing::expectClientScriptPasses("tests/script/where_agree_librouteros.py");
}

}  // namespace
}  // namespace nelvar
