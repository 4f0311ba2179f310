// Stored scripts and printed secrets of the real program against users of the write and read
// groups, driven by librouteros, REST, the browser console and the ssh console.
#include <gtest/gtest.h>

#include "core/client_script.h"

namespace nelvar {
namespace {

TEST(ScriptRightsRun, ScriptsAndPrintedSecretsStayWithinTheirRights) {
    testing::expectClientScriptPasses("tests/script/script_rights_librouteros.py");
}

}  // namespace
}  // namespace nelvar
